#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/json.h"

namespace trellios {

namespace {

using lib::json::Value;

lib::Error osError(std::string_view context, int e) { return lib::Error::wrap(context, lib::errnoText(e)); }

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The directory part of a path, for flushing it after the rename.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes all bytes, continuing after short writes.
bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void writeUser(lib::json::Writer& w, const User* u) {
  w.beginObject();
  if (u != nullptr) {
    if (!u->Name.empty()) w.key("name").string(u->Name);
    if (!u->Picture.empty()) w.key("picture").string(u->Picture);
    if (!u->Settings.empty()) w.key("settings").stringMap(u->Settings);
  }
  w.endObject();
}

lib::Status readUsers(const Value& v, std::map<std::string, std::shared_ptr<User>>& out) {
  using lib::json::read;
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::fail(lib::json::typeErrorText(v, "Objekt", "users"));
  std::map<std::string, std::shared_ptr<User>> result;
  for (const auto& [subject, uv] : v.items()) {
    // A null record reads as an empty one: no entry may be a null pointer.
    auto u = std::make_shared<User>();
    const std::string where = "users." + subject;
    auto st = lib::json::readObject(
        uv,
        {
            {"name", [&](const Value& x) { return read(x, u->Name, where + ".name"); }},
            {"picture", [&](const Value& x) { return read(x, u->Picture, where + ".picture"); }},
            {"settings", [&](const Value& x) { return read(x, u->Settings, where + ".settings"); }},
        },
        where);
    if (!st) return st;
    result[subject] = std::move(u);
  }
  out = std::move(result);
  return {};
}

}  // namespace

void writeApp(lib::json::Writer& w, const App& a) {
  w.beginObject();
  w.key("id").string(a.ID);
  w.key("name").string(a.Name);
  if (!a.Subtitle.empty()) w.key("subtitle").string(a.Subtitle);
  w.key("url").string(a.URL);
  if (!a.Glyph.empty()) w.key("glyph").string(a.Glyph);
  if (!a.Key.empty()) w.key("key").string(a.Key);
  if (!a.Me.empty()) w.key("me").string(a.Me);
  if (!a.TokenKey.empty()) w.key("tokenKey").string(a.TokenKey);
  w.endObject();
}

lib::Status readApp(const Value& v, App& a, const std::string& where) {
  using lib::json::read;
  return lib::json::readObject(
      v,
      {
          {"id", [&](const Value& x) { return read(x, a.ID, where + ".id"); }},
          {"name", [&](const Value& x) { return read(x, a.Name, where + ".name"); }},
          {"subtitle", [&](const Value& x) { return read(x, a.Subtitle, where + ".subtitle"); }},
          {"url", [&](const Value& x) { return read(x, a.URL, where + ".url"); }},
          {"glyph", [&](const Value& x) { return read(x, a.Glyph, where + ".glyph"); }},
          {"key", [&](const Value& x) { return read(x, a.Key, where + ".key"); }},
          {"me", [&](const Value& x) { return read(x, a.Me, where + ".me"); }},
          {"tokenKey", [&](const Value& x) { return read(x, a.TokenKey, where + ".tokenKey"); }},
      },
      where);
}

lib::Status readApps(const Value& v, std::vector<App>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return lib::fail(lib::json::typeErrorText(v, "Liste", where));
  std::vector<App> result;
  result.reserve(v.size());
  const std::string base(where);
  for (std::size_t i = 0; i < v.size(); ++i) {
    App a;
    if (auto st = readApp(v[i], a, base + "[" + std::to_string(i) + "]"); !st) return st;
    result.push_back(std::move(a));
  }
  out = std::move(result);
  return {};
}

bool matchID(std::string_view s) {
  if (s.empty() || s.size() > 32 || !lowerOrDigit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return lowerOrDigit(c) || c == '_' || c == '-'; });
}

bool matchSettingKey(std::string_view s) {
  if (s.empty() || s.size() > 32 || !letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return letter(c) || digit(c) || c == '_'; });
}

bool isKnownGlyph(std::string_view name) {
  return std::find(knownGlyphs.begin(), knownGlyphs.end(), name) != knownGlyphs.end();
}

std::string encodeStore(const data& d) {
  lib::json::Writer w(lib::json::Writer::Style::indented);
  w.beginObject();
  w.key("apps").beginArray();
  for (const App& a : d.Apps) writeApp(w, a);
  w.endArray();
  w.key("users").beginObject();
  for (const auto& [subject, u] : d.Users) {
    w.key(subject);
    writeUser(w, u.get());
  }
  w.endObject();
  w.endObject();
  return w.finish();
}

lib::Result<data> decodeStore(std::string_view text) {
  auto v = lib::json::parse(text);
  if (!v) return lib::fail(v.error());
  data d;
  auto st = lib::json::readObject(*v, {
                                          {"apps", [&](const Value& x) { return readApps(x, d.Apps, "apps"); }},
                                          {"users", [&](const Value& x) { return readUsers(x, d.Users); }},
                                      });
  if (!st) return lib::fail(st.error());
  return d;
}

lib::Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  std::unique_ptr<Store> s(new Store(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      if (auto st = s->save(); !st) return lib::fail(st.error());
      return s;
    }
    return lib::fail(osError("lese " + path, e));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return lib::fail(osError("lese " + path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = decodeStore(text);
  if (!parsed) return lib::fail(lib::Error::wrap(path + " ist kein gültiges JSON", parsed.error()));
  s->d = std::move(*parsed);
  return s;
}

data Store::snapshot() const {
  std::shared_lock lock(mu);
  data copy;
  copy.Apps = d.Apps;
  for (const auto& [subject, u] : d.Users) {
    copy.Users[subject] = std::make_shared<trellios::User>(u ? *u : trellios::User{});
  }
  return copy;
}

lib::Status Store::save() {
  const std::string bytes = encodeStore(d);
  const std::string tmp = path + ".tmp";
  // A temporary file left by an earlier run goes first, and the new one is
  // created afresh without following links: a link planted under this name
  // must never lead the write to another file.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return lib::fail(osError("schreibe " + tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lib::fail(osError("schreibe " + tmp, errno));
  auto failClose = [&](const std::string& context) {
    int e = errno;
    ::close(fd);
    return lib::fail(osError(context, e));
  };
  // The umask may have taken bits from the new file's mode.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failClose("schreibe " + tmp);
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return failClose("schreibe " + tmp);
  }
  if (!writeAll(fd, bytes)) return failClose("schreibe " + tmp);
  // The content must be on disk before the rename makes it the store file.
  if (::fsync(fd) != 0) return failClose("schreibe " + tmp);
  if (::close(fd) != 0) return lib::fail(osError("schreibe " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return lib::fail(osError("benenne " + tmp + " in " + path + " um", errno));
  }
  // And the rename itself must reach the disk.
  const std::string dir = directoryOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return lib::fail(osError("sichere Verzeichnis " + dir, errno));
  if (::fsync(dfd) != 0) {
    int e = errno;
    ::close(dfd);
    return lib::fail(osError("sichere Verzeichnis " + dir, e));
  }
  ::close(dfd);
  return {};
}

}  // namespace trellios
