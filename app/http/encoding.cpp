/*
 * Picks a content coding from an Accept-Encoding value, compresses bytes with zlib, and makes and
 * compares entity tags. The functions keep no shared state, so they can be called in any order.
 * Both tag comparisons send the header's list through one walker and differ only in the test they
 * hand it for each member. Header members that do not parse are passed over without an error, so a
 * bad header only narrows what matches or is accepted.
 */
#include "http/encoding.h"

#include <zlib.h>

#include <charconv>
#include <optional>

#include "lib/crypto.h"
#include "lib/headers.h"

namespace lib::http {

namespace {

bool isOWS(char c) { return c == ' ' || c == '\t'; }

// A qvalue ("0", "0.5", "1.000"); nullopt when it is not one.
std::optional<double> qvalue(std::string_view s) {
  // Five characters hold a digit, the point and three decimals, so "1.0000" is refused. The digit
  // checks also keep signs and exponents from from_chars.
  if (s.empty() || s.size() > 5 || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  if (s.size() > 1 && s[1] != '.') return std::nullopt;
  for (std::size_t i = 2; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  double q = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), q);
  // "1.5" passes the shape checks above and is refused only here.
  if (ec != std::errc() || q > 1) return std::nullopt;
  (void)p;
  return q;
}

// Walks the members of an entity-tag list: calls each(weak, opaque) for every
// well-formed member until it returns true; gives whether one did.
template <class F>
bool anyTag(std::string_view list, F each) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (isOWS(list[i]) || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    bool weak = false;
    // Near the end compare sees a shorter remainder, which is simply unequal; the step past "W/"
    // can reach the end, hence the bounds check below.
    if (list.compare(i, 2, "W/") == 0) {
      weak = true;
      i += 2;
    }
    if (i < list.size() && list[i] == '"') {
      // Searching for the quote, not the comma, keeps "a,b" one tag.
      const auto close = list.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      if (each(weak, list.substr(i + 1, close - i - 1))) return true;
      i = close + 1;
    }
    // Whatever else stands up to the next comma is no entity tag.
    while (i < list.size() && list[i] != ',') ++i;
  }
  return false;
}

// The view points into tag. A tag with a W/ prefix, one without quotes and "" all give empty,
// which the callers take as no tag.
std::string_view opaque(std::string_view tag) {
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag.substr(1, tag.size() - 2);
  return {};
}

}  // namespace

std::string_view codingName(Coding c) {
  switch (c) {
    case Coding::gzip: return "gzip";
    case Coding::br: return "br";
    case Coding::identity: break;
  }
  return {};
}

Coding chooseCoding(std::string_view acceptEncoding, bool haveGzip, bool haveBr) {
  if (!haveGzip && !haveBr) return Coding::identity;
  std::optional<double> gz, br, identity, any;
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    std::string_view member = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    const auto semi = member.find(';');
    const std::string_view token = trimOWS(member.substr(0, semi));
    if (token.empty()) continue;
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = trimOWS(member.substr(semi + 1));
      // Any other parameter drops the whole member: "gzip;x=1" does not count as accepting gzip.
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) continue;
      param = trimOWS(param.substr(1));
      if (param.empty() || param[0] != '=') continue;
      auto v = qvalue(trimOWS(param.substr(1)));
      if (!v) continue;  // a member with a malformed weight is left out
      q = *v;
    }
    // A repeated coding overwrites its earlier weight, so the last one counts.
    if (equalsIgnoreCase(token, "gzip") || equalsIgnoreCase(token, "x-gzip")) gz = q;
    else if (equalsIgnoreCase(token, "br")) br = q;
    else if (equalsIgnoreCase(token, "identity")) identity = q;
    else if (token == "*") any = q;
  }
  // A coding's own weight goes before that of "*": "*, br;q=0" leaves br at 0 and gzip at 1.
  const double qBr = haveBr ? br.value_or(any.value_or(0)) : 0;
  const double qGz = haveGzip ? gz.value_or(any.value_or(0)) : 0;
  // Without a weight of its own, identity stands behind every coding the
  // client accepts at all.
  const double qId = identity.value_or(any.value_or(0.0001));
  // "gzip;q=0.5, identity" compares 0.5 with 1 and falls through to identity; plain "gzip"
  // compares 1 with 0.0001 and is compressed.
  if (qBr > 0 && qBr >= qGz && qBr >= qId) return Coding::br;
  if (qGz > 0 && qGz >= qId) return Coding::gzip;
  return Coding::identity;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper with an empty header (no name, time 0).
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Room for the worst case lets a single Z_FINISH call complete the stream without a loop.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string{};
}

std::string entityTag(std::string_view bytes) {
  return "\"" + lib::crypto::base64url(lib::crypto::sha256(bytes).substr(0, 16)) + "\"";
}

bool noneMatchNames(std::string_view ifNoneMatch, std::string_view tag) {
  if (trimOWS(ifNoneMatch) == "*") return true;
  const std::string_view want = opaque(tag);
  // Without this, an absent tag would equal a "" member of the list.
  if (want.empty()) return false;
  return anyTag(ifNoneMatch, [&](bool, std::string_view o) { return o == want; });
}

bool matchNames(std::string_view ifMatch, std::string_view tag) {
  if (trimOWS(ifMatch) == "*") return true;
  const std::string_view want = opaque(tag);
  if (want.empty()) return false;
  return anyTag(ifMatch, [&](bool weak, std::string_view o) { return !weak && o == want; });
}

}  // namespace lib::http
