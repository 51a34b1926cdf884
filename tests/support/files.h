// Temporary directories and whole-file reads and writes, for tests.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// A temporary directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's content.
void writeFile(const std::string& path, std::string_view data);

}  // namespace testing_support
