/*
 * Answers HTTP requests from contents held in memory. A request's path is turned into a tree name,
 * which leads to a redirect, a directory listing, a 404 or a stored content. The content then
 * passes through one sequence: choose a coding, test the preconditions against that form's tag,
 * cut the range, set the headers and body. Larger forms can also be offered as a sealed in-memory
 * file, made on first use, whose offset is worked out from where the body lies in the stored
 * bytes. Trees made by narrowing another share its one map of files and differ only in the prefix
 * put before each lookup.
 */
#include "http/files.h"
#include "http/encoding.h"
#include "http/reply.h"
#include "lib/path.h"
#include "lib/text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

namespace lib::files {

namespace {

// Gives the last segment, ignoring trailing slashes: "/docs/" gives "docs". The size test keeps
// one character, so a path of slashes alone ends as "/" and not as an empty string.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Tree paths carry no leading slash; "/" and "." are the root.
std::string treePath(std::string_view cleaned) {
  while (!cleaned.empty() && cleaned.front() == '/') cleaned.remove_prefix(1);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.remove_suffix(1);
  // The root becomes the empty name, which the tree lookups join to their prefix without adding a
  // slash.
  if (cleaned == ".") return {};
  return std::string(cleaned);
}

// A link to a directory entry for an href attribute: the name escaped as a
// relative path, with "./" before a name whose first segment holds a colon (so
// it is not read as a scheme), then escaped for HTML.
std::string entryLink(std::string_view name) {
  std::string esc = text::escapePath(name);
  for (std::string::size_type i = 0; i < esc.size(); ++i) {
    if (esc[i] == '?') esc.replace(i, 1, "%3F"), i += 2;
    else if (esc[i] == '#') esc.replace(i, 1, "%23"), i += 2;
  }
  auto colon = name.find(':');
  if (colon != std::string_view::npos && name.substr(0, colon).find('/') == std::string_view::npos) esc = "./" + esc;
  return text::htmlEscape(esc);
}

// The target stays relative, so the client resolves it against the URL it asked for, and the query
// is carried over: "/docs?x=1" redirected to "docs/" yields "docs/?x=1".
void localRedirect(const http::Request& req, http::Response& res, std::string_view to) {
  std::string target = text::escapePath(to);
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  res.headers.set("Location", target);
  res.status = 301;
  res.setBody({});
}

// Succeeds only when the whole text is one number: trailing characters, a leading plus or blank,
// and a value too large for long long all fail. A minus sign is accepted, so callers must check
// the sign themselves.
bool parseInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A span already clipped to the content: start counts from its first byte, and start plus length
// never exceeds its size.
struct Range {
  long long start;
  long long length;
};

// none sends the whole content, invalid and noOverlap both lead to a 416, and ok means that at
// least one span was collected.
enum class RangeResult { none, ok, invalid, noOverlap };

// Parses a "Range" header against a content of the given size. A unit other
// than bytes (compared without case) is not understood: the header is
// ignored, and the whole content is sent (RFC 9110 §14.2).
RangeResult parseRange(std::string_view s, long long size, std::vector<Range>& ranges) {
  if (s.empty()) return RangeResult::none;
  constexpr std::string_view prefix = "bytes=";
  if (s.size() < prefix.size() || !http::equalsIgnoreCase(s.substr(0, prefix.size()), prefix)) return RangeResult::none;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    // Without a comma the substr takes all that is left. Empty list members are skipped, so
    // "bytes=,0-4" holds one range.
    std::string_view ra = http::trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::invalid;
      std::string_view start = http::trimOWS(ra.substr(0, dash));
      std::string_view end = http::trimOWS(ra.substr(dash + 1));
      Range r{};
      if (start.empty()) {
        long long n;
        // A suffix range: the number counts bytes from the end. The test for a second minus
        // refuses "--5" before it is parsed.
        if (end.empty() || end.front() == '-' || !parseInt(end, n) || n < 0) return RangeResult::invalid;
        if (n == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the content means all of it: "-500" of 200 bytes gives start 0
          // and length 200.
          if (n > size) n = size;
          r.start = size - n;
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        long long first;
        if (!parseInt(start, first) || first < 0) return RangeResult::invalid;
        // A start at or past the end is remembered but does not spoil the other members:
        // "0-0,5000-" of 1000 bytes still gives one range. The end of such a member is not parsed.
        if (first >= size) {
          noOverlap = true;
        } else {
          r.start = first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            long long last;
            // An end before its start makes the whole header invalid, and this also catches a
            // negative end, since start is at least 0 here.
            if (!parseInt(end, last) || r.start > last) return RangeResult::invalid;
            // The end is inclusive and is clipped to the last byte: "500-2000" of 1000 bytes
            // becomes 500 to 999, a length of 500.
            if (last >= size) last = size - 1;
            r.length = last - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Only when no member could be met does a missed one count. A header with nothing but empty
  // members yields none and is ignored.
  if (noOverlap && ranges.empty()) return RangeResult::noOverlap;
  return ranges.empty() ? RangeResult::none : RangeResult::ok;
}

// Looks at no more than the first 512 bytes. One control character other than tab, line feed,
// carriage return or form feed makes it binary; bytes from 0x80 up pass as text, and so does empty
// data.
std::string_view sniff(std::string_view data) {
  auto head = data.substr(0, 512);
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The file is made at the first call, and call_once makes concurrent callers wait for that one
// attempt. A failure is not retried: fd_ is then left as it was, and callers must be ready for a
// negative result.
int MemoryFile::fd() const {
  std::call_once(once_, [this] {
    int fd = ::memfd_create("trellios-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
    // repeated; any other error ends the loop short, which the size check below turns into a
    // failure.
    while (done < bytes_.size()) {
      ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Sealed, the file's bytes can change no more, whoever holds it.
    if (done != bytes_.size() ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      ::close(fd);
      return;
    }
    fd_ = fd;
  });
  return fd_;
}

// Adds a file and offset to a response whose shared body is already set, and leaves it unchanged
// when there is no such body, the body has an owner, or no file could be made. The destructor
// closes the descriptor, so this object must outlive its use by the response.
void MemoryFile::attach(http::Response& res) const {
  if (!res.useShared || res.sharedOwner || res.sharedBody.empty()) return;
  const char* begin = bytes_.data();
  const char* at = res.sharedBody.data();
  // The body must lie wholly inside these bytes, since the offset is the distance between the two
  // pointers. A range that starts at byte 100 gets offset 100.
  if (at < begin || at + res.sharedBody.size() > begin + bytes_.size()) return;
  const int f = fd();
  if (f < 0) return;
  res.bodyFile = f;
  res.bodyFileOffset = static_cast<std::uint64_t>(at - begin);
}

namespace {

// Below kMemoryFileMin the result is null, and such a form is sent without a file.
std::unique_ptr<MemoryFile> memoryFileFor(std::string_view bytes) {
  return bytes.size() >= kMemoryFileMin ? std::make_unique<MemoryFile>(bytes) : nullptr;
}

}  // namespace

// The content's data is a view into the members, so data_ and gzip_ must be filled before they are
// referred to and must not change afterwards.
PreparedContent::PreparedContent(std::string bytes) : data_(std::move(bytes)) {
  tag_ = http::entityTag(data_);
  content_.identity = {data_, tag_};
  // Kept only where it is smaller on the wire, "Content-Encoding" included.
  constexpr std::size_t fieldCost = 24;
  gzip_ = http::gzip(data_);
  // An empty result means that compression failed. For 1000 bytes a gzip form of 975 is kept,
  // since 975 + 24 is below 1000, and one of 976 is not offered.
  if (!gzip_.empty() && gzip_.size() + fieldCost < data_.size()) {
    gzipTag_ = http::entityTag(gzip_);
    content_.gzip = {gzip_, gzipTag_};
  }
}

// Indexes the embedded files by path. Slots 0, 1 and 2 of files own the memory files of the
// identity, gzip and brotli forms, while the content holds plain pointers to them; these survive
// the move into the map because the pointed-to objects stay where they are.
Tree::Tree(const EmbeddedFile* files, std::size_t count) {
  auto m = std::make_shared<std::map<std::string, Stored, std::less<>>>();
  for (std::size_t i = 0; i < count; ++i) {
    const EmbeddedFile& f = files[i];
    Stored st;
    st.files[0] = memoryFileFor(f.data);
    st.content.identity = {f.data, f.etag, st.files[0].get()};
    if (!f.gzip.empty()) {
      st.files[1] = memoryFileFor(f.gzip);
      st.content.gzip = {f.gzip, f.gzipEtag, st.files[1].get()};
    }
    if (!f.br.empty()) {
      st.files[2] = memoryFileFor(f.br);
      st.content.br = {f.br, f.brEtag, st.files[2].get()};
    }
    // emplace keeps the first entry when a path occurs twice.
    m->emplace(std::string(f.path), std::move(st));
  }
  files_ = std::move(m);
}

// Gives the file of the identity form only. Null means an unknown path or a content too small to
// have one.
const MemoryFile* Tree::memoryFile(std::string_view path) const {
  if (!files_) return nullptr;
  auto it = files_->find(prefix_ + std::string(path));
  return it == files_->end() ? nullptr : it->second.files[0].get();
}

// An unknown path gives an empty Content, which looks the same as a stored empty file; isFile
// tells them apart.
Content Tree::content(std::string_view path) const {
  if (!files_) return {};
  auto it = files_->find(prefix_ + std::string(path));
  return it == files_->end() ? Content{} : it->second.content;
}

// The result shares the map and only lengthens the prefix: "css" and then "img" inside it gives
// "css/img/". Names come without a slash at either end.
Result<Tree> Tree::sub(std::string_view dir) const {
  if (!isDir(dir) || dir.empty() || dir == ".") {
    if (dir.empty() || dir == ".") return *this;
    return fail("sub " + std::string(dir) + ": not a directory");
  }
  Tree t = *this;
  t.prefix_ = prefix_ + std::string(dir) + "/";
  return t;
}

Result<std::string_view> Tree::read(std::string_view path) const {
  if (files_) {
    auto it = files_->find(prefix_ + std::string(path));
    if (it != files_->end()) return it->second.content.identity.data;
  }
  return fail("open " + std::string(path) + ": file does not exist");
}

bool Tree::isFile(std::string_view path) const {
  return files_ && files_->find(prefix_ + std::string(path)) != files_->end();
}

// Directories are not stored; one exists when some key starts with its name and a slash. The map
// is sorted, so the first key not below "js/" decides: "js/app.js" proves "js", while "js.txt"
// does not.
bool Tree::isDir(std::string_view path) const {
  if (!files_) return false;
  std::string p = prefix_;
  if (!path.empty() && path != ".") p += std::string(path) + "/";
  // With neither prefix nor path there is nothing to compare, and the root exists as soon as the
  // tree holds a file.
  if (p.empty()) return !files_->empty();
  auto it = files_->lower_bound(p);
  return it != files_->end() && it->first.compare(0, p.size(), p) == 0;
}

std::vector<std::string> Tree::list(std::string_view dir) const {
  std::vector<std::string> out;
  if (!files_) return out;
  std::string p = prefix_;
  if (!dir.empty() && dir != ".") p += std::string(dir) + "/";
  std::set<std::string> names;  // directories end in "/"
  // Keys with a common prefix lie next to each other, so the walk stops at the first that differs.
  // Deeper paths are cut after their first slash, and the set merges them: "js/a.js" and "js/b.js"
  // give one "js/".
  for (auto it = files_->lower_bound(p); it != files_->end() && it->first.compare(0, p.size(), p) == 0; ++it) {
    std::string_view rest = std::string_view(it->first).substr(p.size());
    auto slash = rest.find('/');
    names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  out.assign(names.begin(), names.end());
  // Order by name without the directory slash.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // The set's own order would put "a.b" before "a/", since a dot sorts before a slash; compared
    // without the slash, "a" comes first.
    std::string_view x = a, y = b;
    if (!x.empty() && x.back() == '/') x.remove_suffix(1);
    if (!y.empty() && y.back() == '/') y.remove_suffix(1);
    return x < y;
  });
  return out;
}

std::string_view contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "v1.2/readme", and the
  // name has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = types.find(ext);
  return it == types.end() ? std::string_view{} : it->second;
}

// Without a tag, If-Match can be met only by "*", and a request with If-Range gets the whole
// content.
void serveContent(const http::Request& req, http::Response& res, std::string_view name, std::string_view data) {
  serveContent(req, res, name, Content{{data, {}}, {}, {}});
}

// The coding is chosen first because tags, ranges and lengths all refer to the chosen form: a
// range of a gzip answer counts compressed bytes.
void serveContent(const http::Request& req, http::Response& res, std::string_view name, const Content& content) {
  if (!res.headers.has("Content-Type")) {
    auto ct = contentTypeFor(name);
    // A type set by the caller wins. Sniffing reads the identity bytes even when a compressed form
    // is sent, as the type describes the decoded content.
    res.headers.set("Content-Type", std::string(ct.empty() ? sniff(content.identity.data) : ct));
  }
  const bool haveGzip = !content.gzip.data.empty();
  const bool haveBr = !content.br.data.empty();
  const http::Coding coding = http::chooseCoding(req.header("Accept-Encoding"), haveGzip, haveBr);
  const Representation& form = coding == http::Coding::br     ? content.br
                               : coding == http::Coding::gzip ? content.gzip
                                                              : content.identity;
  // Caches keep the forms apart; the answer names its form and its version.
  if (haveGzip || haveBr) res.headers.add("Vary", "Accept-Encoding");

  // RFC 9110, section 13.2.2: If-Match, then If-None-Match, then If-Range.
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (req.headers.has("If-Match") && !http::matchNames(req.header("If-Match"), form.etag)) {
    http::localReply(res, 412, "Precondition Failed");
    return;
  }
  if (req.headers.has("If-None-Match") && http::noneMatchNames(req.header("If-None-Match"), form.etag)) {
    if (getOrHead) {
      // Of the fields a 200 would carry, a 304 keeps ETag, Vary and Cache-Control.
      res.headers.remove("Content-Type");
      res.headers.remove("Content-Length");
      if (!form.etag.empty()) res.headers.set("ETag", form.etag);
      res.status = 304;
      res.setBody({});
    } else {
      // For other methods a matching tag means the precondition failed, so they get 412 where GET
      // and HEAD get 304.
      http::localReply(res, 412, "Precondition Failed");
    }
    return;
  }

  const std::string_view data = form.data;
  const long long size = static_cast<long long>(data.size());
  std::string_view send = data;
  int code = 200;
  // A range is sent only while If-Range names this very form by a strong tag;
  // a date cannot match, since the content has no modification time.
  std::string_view rangeHeader = req.header("Range");
  if (req.headers.has("If-Range")) {
    const std::string_view ifRange = http::trimOWS(req.header("If-Range"));
    if (form.etag.empty() || ifRange != form.etag) rangeHeader = {};
  }
  std::vector<Range> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeResult::invalid:
      // Every 416 names the current length (RFC 9110 §14.4, §15.5.17).
      res.headers.set("Content-Range", "bytes */" + std::to_string(size));
      http::localReply(res, 416, "invalid range");
      return;
    case RangeResult::noOverlap:
      res.headers.set("Content-Range", "bytes */" + std::to_string(size));
      http::localReply(res, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::ok:
      // One range is sent as 206; several ranges get the whole content.
      if (ranges.size() == 1) {
        const auto& r = ranges.front();
        send = data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
        code = 206;
        res.headers.set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                             std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
      }
      break;
    case RangeResult::none: break;
  }
  if (coding != http::Coding::identity) res.headers.set("Content-Encoding", http::codingName(coding));
  if (!form.etag.empty()) res.headers.set("ETag", form.etag);
  res.headers.set("Accept-Ranges", "bytes");
  res.headers.set("Content-Length", std::to_string(send.size()));
  res.status = code;
  res.setSharedBody(send);
  // This must follow setSharedBody, since the offset is computed from the body just set.
  if (form.file) form.file->attach(res);
}

// Lookups use the cleaned name, while the slash checks use the request's own path, because the
// client resolves relative links against that.
void serveTree(const Tree& tree, const http::Request& req, http::Response& res) {
  std::string url = req.path;
  if (url.empty() || url.front() != '/') url.insert(url.begin(), '/');
  constexpr std::string_view indexPage = "/index.html";
  if (url.size() >= indexPage.size() && url.compare(url.size() - indexPage.size(), indexPage.size(), indexPage) == 0) {
    // The index has one address, that of its directory: "/docs/index.html" is sent to "/docs/".
    localRedirect(req, res, "./");
    return;
  }
  const std::string name = treePath(path::cleanURL(url));
  const bool dir = tree.isDir(name);
  if (!dir && !tree.isFile(name)) {
    http::localReply(res, 404, "404 page not found");
    return;
  }
  if (dir) {
    if (url.back() != '/') {
      // Without the final slash, relative links in the page would resolve one level too high.
      // "/docs" is sent to "docs/", which resolves to "/docs/".
      localRedirect(req, res, std::string(baseName(url)) + "/");
      return;
    }
    const std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (tree.isFile(index)) {
      serveContent(req, res, "index.html", tree.content(index));
      return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : tree.list(name))
      body += "<a href=\"" + entryLink(entry) + "\">" + text::htmlEscape(entry) + "</a>\n";
    body += "</pre>\n";
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.status = 200;
    res.setBody(std::move(body));
    return;
  }
  if (url.back() == '/') {
    // A file has no trailing slash: from "/a.txt/" the target "../a.txt" resolves to "/a.txt".
    localRedirect(req, res, "../" + std::string(baseName(url)));
    return;
  }
  serveContent(req, res, baseName(name), tree.content(name));
}

}  // namespace lib::files
