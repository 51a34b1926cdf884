// Serving files from an in-memory tree and single in-memory contents, with
// content types, entity tags and conditional requests, the compressed forms
// chosen by "Accept-Encoding", single byte ranges, directory redirects and
// listings.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "lib/error.h"

namespace lib::files {

// One file compiled into the binary: its path relative to the tree's root
// ("web/index.html"), its bytes and, made at build time, their strong entity
// tag and the gzip and brotli forms with theirs (empty where the file is kept
// only as it is).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  std::string_view etag = {};
  std::string_view gzip = {};
  std::string_view gzipEtag = {};
  std::string_view br = {};
  std::string_view brEtag = {};
};

// A copy of bytes of the program's lifetime in a sealed memory file, made on
// first use, so that the server can send them with sendfile: the kernel then
// hands the file's pages to the socket instead of copying the bytes.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : bytes_(bytes) {}
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string_view bytes() const { return bytes_; }
  // The file's descriptor (made on the first call, by one thread), or -1 when
  // no memory file could be made: the bytes are then sent from memory.
  int fd() const;
  // Lets res send its shared body from the file when that body lies within
  // these bytes; otherwise res stays as it is.
  void attach(http::Response& res) const;

 private:
  std::string_view bytes_;
  mutable std::once_flag once_;
  mutable int fd_ = -1;
};

// Files from this size on are also kept in a memory file (MemoryFile).
inline constexpr std::size_t kMemoryFileMin = 16 * 1024;

// One stored form of a content: its bytes, their entity tag (with quotes;
// empty for none) and, for large ones, the memory file that holds them.
struct Representation {
  std::string_view data;
  std::string_view etag;
  const MemoryFile* file = nullptr;
};

// A content in the forms it is kept in: as it is, and compressed where that
// pays (gzip, brotli; empty data where not kept). Each form is a
// representation of its own with an entity tag of its own.
struct Content {
  Representation identity;
  Representation gzip;
  Representation br;
};

// A content made at run time (a prepared page): its bytes, its gzip form where
// that pays, and their entity tags, built once; it does not move, since its
// Content refers to its own bytes.
class PreparedContent {
 public:
  explicit PreparedContent(std::string bytes);
  PreparedContent(const PreparedContent&) = delete;
  PreparedContent& operator=(const PreparedContent&) = delete;

  const Content& content() const { return content_; }
  std::string_view bytes() const { return data_; }

 private:
  std::string data_, gzip_;
  std::string tag_, gzipTag_;
  Content content_;
};

// A read-only tree of files and the directories they imply.
class Tree {
 public:
  Tree() = default;
  Tree(const EmbeddedFile* files, std::size_t count);

  // The sub-tree below dir (as fs.Sub does); an error when dir is not a directory.
  Result<Tree> sub(std::string_view dir) const;
  // The bytes of a file, by a path without leading slash ("index.html", "looks/win95.html").
  Result<std::string_view> read(std::string_view path) const;

  bool isFile(std::string_view path) const;
  bool isDir(std::string_view path) const;  // "" or "." is the root
  // Entries of a directory in ascending order; directories end in "/".
  std::vector<std::string> list(std::string_view dir) const;
  // The memory file of a file of at least kMemoryFileMin bytes, else null.
  const MemoryFile* memoryFile(std::string_view path) const;
  // A file with its stored forms; an empty content for a path that names none.
  Content content(std::string_view path) const;

 private:
  struct Stored {
    Content content;
    std::unique_ptr<MemoryFile> files[3];  // for identity, gzip and brotli
  };
  std::shared_ptr<const std::map<std::string, Stored, std::less<>>> files_;
  std::string prefix_;  // "" or "web/"
};

// The content type by a file name's extension; empty when unknown.
std::string_view contentTypeFor(std::string_view name);

// Serves one in-memory content: "Content-Type" by name unless already set; the
// form "Accept-Encoding" chooses, with "Content-Encoding" and, where the
// content has compressed forms, "Vary: Accept-Encoding"; that form's "ETag";
// "If-Match" (412), "If-None-Match" (304 for GET and HEAD, else 412) and
// "If-Range" against it; "Accept-Ranges: bytes", "Content-Length", a single
// byte range of the chosen form as 206, unsatisfiable ranges as 416; no
// "Last-Modified". The bytes must outlive the response; a form with a memory
// file is sent from it. HEAD bodies are dropped by the server layer.
void serveContent(const http::Request& req, http::Response& res, std::string_view name, const Content& content);
// The same for bytes kept only as they are, without an entity tag.
void serveContent(const http::Request& req, http::Response& res, std::string_view name, std::string_view data);

// Serves a request path from the tree as a file server does: files, 404
// "404 page not found", directory redirects, ".../index.html" redirects and
// directory listings.
void serveTree(const Tree& tree, const http::Request& req, http::Response& res);

}  // namespace lib::files
