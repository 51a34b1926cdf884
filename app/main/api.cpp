// The handlers of the JSON API and its wire conventions.
#include "main/api.h"

#include "auth/auth.h"
#include "main/server.h"

namespace trellios {

using lib::http::Request;
using lib::http::Response;
using lib::json::Writer;

void writeJSON(Response& res, int code, const std::function<void(Writer&)>& fill) {
  Writer w(Writer::Style::compact);
  fill(w);
  res.headers.set("Content-Type", kJSONType);
  res.status = code;
  res.setBody(w.finish());
}

void writeError(Response& res, int code, std::string_view text) {
  writeJSON(res, code, [&](Writer& w) { w.beginObject().key("error").string(text).endObject(); });
}

// The body is one JSON value with nothing but blanks after it: text behind
// the value ("[]garbage", "[] [{...}]") is refused, so that a body a client
// did not mean is never stored as its first part. So every byte is read, and
// a body past the limit is refused for its size.
lib::Status decode(const Request& req, const std::function<lib::Status(const lib::json::Value&)>& into) {
  if (req.bodyTruncated || req.body.size() > kBodyLimit)
    return lib::fail("Anfrage ist größer als " + std::to_string(kBodyLimit) + " Bytes");
  auto value = lib::json::parse(req.body);
  if (!value) return lib::fail(value.error());
  return into(*value);
}

void Server::handlePublic(Request& req, Response& res) const {
  const bool signedIn = whoAsks(req).second;
  writeJSON(res, 200, [&](Writer& w) {
    w.beginObject();
    w.key("buttonLabel").string(cfg.ButtonLabel);
    w.key("oidc").boolean(auth.Enabled());
    w.key("signedIn").boolean(signedIn);
    w.key("version").string(kVersion);
    w.endObject();
  });
}

void Server::handleLogout(Request& req, Response& res) const {
  auth.clearSession(res, req);
  res.status = 204;
}

void Server::handleMe(Request& req, Response& res, const std::string& sub) const {
  const auto user = store.User(sub);
  // The session's CSRF token, for the desktop's writes: a header of this
  // same-origin answer, which pages of other origins cannot read (it is not
  // exposed to them), unlike a cookie that a sibling domain may have set.
  if (const auto token = auth.csrfTokenOf(req); !token.empty()) res.headers.set("X-CSRF-Token", token);
  // The version of the subject's own settings, for a conditional PUT /api/settings.
  res.headers.set("ETag", settingsTag(user.Settings));
  writeJSON(res, 200, [&](Writer& w) {
    w.beginObject();
    // Whether the desktop offers the app management.
    w.key("admin").boolean(mayManageApps(sub));
    // Only where the proxy has a sign-out address of its own; absent otherwise.
    if (const auto logout = cfg.OfferedLogoutURL(); !logout.empty()) w.key("logoutUrl").string(logout);
    w.key("name").string(firstNonEmpty({user.Name, "jorv"}));
    w.key("oidc").boolean(auth.Enabled());
    w.key("picture").string(user.Picture);
    w.key("settings").stringMap(user.Settings);
    w.key("sub").string(sub);
    w.key("version").string(kVersion);
    w.endObject();
  });
}

void Server::handleSetSettings(Request& req, Response& res, const std::string& sub) const {
  std::map<std::string, std::string> settings;
  if (auto st = decode(req, [&](const lib::json::Value& v) { return lib::json::read(v, settings); }); !st) {
    writeError(res, 400, st.error().message);
    return;
  }
  // With If-Match the record is replaced only while it is still the version
  // the client has seen; otherwise 412 with the record as it is now, so that
  // the client can put its own changes on top of it and try again.
  if (const auto ifMatch = req.header("If-Match"); !ifMatch.empty()) {
    auto stored = store.SetSettingsIfMatch(sub, settings, ifMatch);
    if (!stored) {
      writeError(res, 400, stored.error().message);
      return;
    }
    if (!*stored) {
      const auto current = store.User(sub).Settings;
      writeJSON(res, 412, [&](Writer& w) {
        w.beginObject();
        w.key("error").string(kSettingsChanged);
        w.key("settings").stringMap(current);
        w.endObject();
      });
      res.headers.set("ETag", settingsTag(current));
      return;
    }
    res.headers.set("ETag", **stored);
    res.status = 204;
    return;
  }
  if (auto st = store.SetSettings(sub, settings); !st) {
    writeError(res, 400, st.error().message);
    return;
  }
  res.status = 204;
}

void Server::handleApps(Request&, Response& res, const std::string& sub) const {
  // Built once per store version and subject (StoreAnswers), as writeJSON writes it.
  const auto answers = answers_->forSubject(sub);
  res.headers.set("Content-Type", kJSONType);
  res.headers.set("ETag", answers->appsTag);
  res.status = 200;
  res.setSharedBody(std::shared_ptr<const std::string>(answers, &answers->apps));
}

void Server::handleSetApps(Request& req, Response& res, const std::string& sub) const {
  if (!mayManageApps(sub)) {
    writeError(res, 403, kAdminsOnly);
    return;
  }
  std::vector<App> apps;
  if (auto st = decode(req, [&](const lib::json::Value& v) { return readApps(v, apps); }); !st) {
    writeError(res, 400, st.error().message);
    return;
  }
  // With If-Match the list is replaced only while it is still the version the
  // client has seen; otherwise 412 with the list as it is now, so that the
  // client can show it and try again.
  if (const auto ifMatch = req.header("If-Match"); !ifMatch.empty()) {
    auto stored = store.SetAppsIfMatch(std::move(apps), ifMatch);
    if (!stored) {
      writeError(res, 400, stored.error().message);
      return;
    }
    if (!*stored) {
      const auto current = store.Apps();
      const auto settings = answeredSettings(store.SettingsOf(sub));
      writeJSON(res, 412, [&](Writer& w) {
        w.beginObject();
        w.key("apps").beginArray();
        for (const auto& a : current) writeApp(w, a);
        w.endArray();
        w.key("error").string(kAppsChanged);
        w.key("settings").stringMap(settings);
        w.endObject();
      });
      res.headers.set("ETag", appsTag(current));
      return;
    }
  } else if (auto st = store.SetApps(std::move(apps)); !st) {
    writeError(res, 400, st.error().message);
    return;
  }
  handleApps(req, res, sub);
}

}  // namespace trellios
