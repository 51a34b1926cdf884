// What the fuzz targets share: a scratch directory of the process's own, and
// splitting an input into the parts a target feeds to the code.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fuzz {

// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the process with a message when a property the target checks does not
// hold; libFuzzer saves the input that got here.
[[noreturn]] inline void violated(std::string_view what) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) violated(what);
}

// A directory made at first use under $TMPDIR (else /dev/shm, where a store
// file's fsync costs nothing, else /tmp), removed with everything in it when
// the process exits normally.
class ScratchDir {
 public:
  static const ScratchDir& get() {
    static const ScratchDir dir;
    return dir;
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

 private:
  ScratchDir() {
    std::string base;
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
    else if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    else base = "/tmp";
    std::string tmpl = base + "/trellios-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) violated("no scratch directory");
    path_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

// Writes bytes to path, replacing the file.
inline void writeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) violated("cannot write " + path);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) violated("cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The first line of the input (without its line feed) and the rest after it.
// Inputs without a line feed are all first line.
struct Lines {
  std::string_view first;
  std::string_view rest;
};
inline Lines splitFirstLine(std::string_view in) {
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

// Header lines "Name: value" up to an empty line or the end; lines without a
// colon are skipped. What follows the empty line is returned as the rest.
struct Field {
  std::string_view name;
  std::string_view value;
};
inline std::vector<Field> headerLines(std::string_view in, std::string_view* rest = nullptr) {
  std::vector<Field> out;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.push_back({line.substr(0, colon), value});
  }
  if (rest != nullptr) *rest = in;
  return out;
}

}  // namespace fuzz
