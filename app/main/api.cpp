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

lib::Status decode(const Request& req, const std::function<lib::Status(const lib::json::Value&)>& into) {
  const bool tooLong = req.bodyTruncated || req.body.size() > kBodyLimit;
  std::string_view body = req.body;
  if (body.size() > kBodyLimit) body = body.substr(0, kBodyLimit);
  auto value = lib::json::parseFirst(body);
  if (!value) {
    if (tooLong && value.error().is(lib::ErrorKind::endOfInput))
      return lib::fail("Anfrage ist größer als " + std::to_string(kBodyLimit) + " Bytes");
    return lib::fail(value.error());
  }
  return into(*value);
}

void Server::handlePublic(Request& req, Response& res) const {
  const bool signedIn = auth.SubFromRequest(req).second;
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

void Server::handleMe(Request&, Response& res, const std::string& sub) const {
  const auto user = store.User(sub);
  writeJSON(res, 200, [&](Writer& w) {
    w.beginObject();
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
  if (auto st = store.SetSettings(sub, settings); !st) {
    writeError(res, 400, st.error().message);
    return;
  }
  res.status = 204;
}

void Server::handleApps(Request&, Response& res, const std::string& sub) const {
  // Built once per store version and subject (StoreAnswers), as writeJSON writes it.
  res.headers.set("Content-Type", kJSONType);
  res.status = 200;
  res.setSharedBody(answers_->appsBody(sub));
}

void Server::handleSetApps(Request& req, Response& res, const std::string& sub) const {
  std::vector<App> apps;
  if (auto st = decode(req, [&](const lib::json::Value& v) { return readApps(v, apps); }); !st) {
    writeError(res, 400, st.error().message);
    return;
  }
  if (auto st = store.SetApps(std::move(apps)); !st) {
    writeError(res, 400, st.error().message);
    return;
  }
  handleApps(req, res, sub);
}

}  // namespace trellios
