// The session cookie, the CSRF check and the proxy's user header: who a
// request is for (Auth::SubFromRequest), whether a changing request passes
// the CSRF test (Auth::checkCSRF), and the cookies the answers set.
//
// Input: header lines "Name: value" (Cookie, X-CSRF-Token, X-Forwarded-User,
// X-Forwarded-Proto, ...), an empty line, then the text of a session cookie
// payload ("base64url(subject).expiry"). The first byte picks sign-in or proxy
// mode; with sign-in, a non-empty payload is signed with the configured secret
// and sent as the session cookie (after the input's own Cookie fields), so
// that what follows a valid signature is reached too.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "auth/auth.h"
#include "fuzz_support.h"
#include "http/message.h"
#include "lib/crypto.h"

namespace {

trellios::AuthSettings settings(bool signIn) {
  trellios::AuthSettings s;
  if (signIn) {
    s.OIDCIssuer = "fuzz:anbieter";
    s.OIDCClientID = "trellios";
    s.SessionSecret = "fuzz-session-secret-0123456789abcdef";
  } else {
    s.UserHeader = "X-Forwarded-User";
  }
  return s;
}

const trellios::Auth& auth(bool signIn) {
  static const trellios::Auth withSignIn(settings(true));
  static const trellios::Auth proxy(settings(false));
  return signIn ? withSignIn : proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool signIn = (data[0] & 1) == 0;
  const trellios::Auth& a = auth(signIn);
  std::string_view payload;
  const auto fields = fuzz::headerLines(fuzz::text(data + 1, size - 1), &payload);

  lib::http::Request req;
  req.method = (data[0] & 2) != 0 ? "PUT" : "GET";
  req.path = req.rawPath = req.target = "/api/me";
  for (const auto& f : fields) req.headers.add(f.name, f.value);
  if (signIn && !payload.empty()) {
    const std::string p(payload);
    req.headers.add("Cookie", std::string(trellios::kSessionCookie) + "=" + p + "." + a.sign(p));
  }

  auto [sub, found] = a.SubFromRequest(req);
  if (signIn && found) {
    // A subject only comes from a cookie that carries a valid signature.
    auto cookie = req.cookie(trellios::kSessionCookie);
    fuzz::check(cookie.has_value(), "a subject without a session cookie");
    const auto last = cookie->rfind('.');
    fuzz::check(last != std::string::npos &&
                    lib::crypto::constantTimeEqual(a.sign(cookie->substr(0, last)), cookie->substr(last + 1)),
                "a subject from a cookie whose signature does not match");
  }
  if (!signIn) fuzz::check(found && !sub.empty(), "proxy mode always finds a subject");

  auto csrf = a.checkCSRF(req);
  if (signIn && csrf) {
    auto cookie = req.cookie(trellios::kCSRFCookie);
    fuzz::check(cookie && !cookie->empty() && req.header("X-CSRF-Token") == *cookie,
                "a CSRF check passed without a matching token");
  }
  (void)req.cookie(trellios::kStateCookie);

  lib::http::Response res;
  a.clearSession(res, req);
  if (found) {
    lib::http::Response issued;
    if (auto st = a.issueSession(issued, req, sub); !st) fuzz::violated(st.error().message);
    // The cookie it issues names the same subject.
    lib::http::Request back;
    for (const auto& v : issued.headers.values("Set-Cookie")) {
      std::string_view c = v;
      back.headers.add("Cookie", c.substr(0, c.find(';')));
    }
    if (signIn) {
      auto [again, ok] = a.SubFromRequest(back);
      fuzz::check(ok && again == sub, "an issued session cookie does not name its subject");
    }
  }
  return 0;
}
