#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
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
    if (!u->Username.empty()) w.key("username").string(u->Username);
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
            {"username", [&](const Value& x) { return read(x, u->Username, where + ".username"); }},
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
  // A number out of range in a member the reader ignores leaves the file
  // readable; where the reader takes a value, it is a type error as any number is.
  auto v = lib::json::parse(text, lib::json::OutOfRange::keep);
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
  for (const auto& [subject, u] : s->d.Users) s->noteSettings(*u);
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

// Writing the file: changes grouped into one rewrite.
//
// A change is made to d under mu held exclusively and raises version_; the
// caller then lets go of mu and calls save, which returns once a file that holds
// the change is on disk. The write state (writing_, pending_, waiting_) is
// guarded by writeMu_. mu and writeMu_ are never held together: save is called
// without mu, and its writer takes mu (shared, to encode d) only after letting
// go of writeMu_. So there is no order between the two to get wrong, and
// neither readers nor changes ever wait for the disk; a change waits at most
// for another one's encoding of d.
//
// pending_ is the group of the next rewrite, not yet started. A caller joins it
// under writeMu_ after making its change, so the change happens before the
// group is taken. Whenever no rewrite runs (writing_ false), every group taken
// so far has ended, so a caller whose group has not ended holds the pending
// one; the first such caller becomes the writer: under writeMu_ it sets
// writing_ and puts a new empty group in place of its own, then, with writeMu_
// let go, encodes d under mu held shared (which therefore holds the changes of
// every member of its group, and maybe later ones too), writes the file without
// any lock, and under writeMu_ again stores the result in the group, marks it
// done, clears writing_ and wakes every waiter. The members return the group's
// result. Changes made while a rewrite runs join the next group, whose members
// then find writing_ clear, and one of them writes the next file for all.
//
// Every waiter sleeps on written_ in a loop that re-tests this state under
// writeMu_, and every change to it is made under writeMu_ and followed by
// notify_all, so no wake-up is lost.
//
// A failed rewrite gives its error to every member of its group; their changes
// stay in d and reach the disk with the next rewrite that succeeds. OpenStore
// calls save alone, before the store is shared, and so writes a new file
// itself, at once.
lib::Status Store::save() {
  std::unique_lock lock(writeMu_);
  const std::shared_ptr<Group> mine = pending_;
  ++waiting_;
  while (!mine->done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    pending_ = std::make_shared<Group>();
    lock.unlock();
    lib::Status result;
    try {
      std::string bytes;
      {
        std::shared_lock readLock(mu);
        bytes = encodeStore(d);
      }
      if (beforeWrite_) beforeWrite_();
      result = writeFile(bytes);
    } catch (const std::exception& e) {
      result = lib::fail(lib::Error::wrap("schreibe " + path + ".tmp", e.what()));
    }
    lock.lock();
    mine->result = std::move(result);
    mine->done = true;
    writing_ = false;
    written_.notify_all();
  }
  --waiting_;
  return mine->result;
}

std::size_t Store::waitingWriters() const {
  std::lock_guard lock(writeMu_);
  return waiting_;
}

void Store::noteSettings(const trellios::User& u) {
  if (u.Settings.empty()) {
    withSettings_.erase(&u);
  } else {
    withSettings_.insert(&u);
  }
}

lib::Status Store::writeFile(const std::string& bytes) {
  fileWrites_.fetch_add(1, std::memory_order_relaxed);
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
