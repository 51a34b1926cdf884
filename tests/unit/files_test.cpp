// File serving from an in-memory tree: types, ranges, redirects, listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "support/request.h"

#include "http/encoding.h"
#include "http/files.h"

using lib::files::EmbeddedFile;
using lib::files::Tree;
using lib::http::Request;
using lib::http::Response;

namespace {

// Paths are full paths from the root, and "other/" lies beside "web/" so that tests can ask for a
// file outside the subtree. data.bin passes its length because its first byte is zero: taken as a
// plain C string it would be empty. The name "b&<x>.txt" holds characters that a listing must
// escape.
const EmbeddedFile kFiles[] = {
    {"web/index.html", "<html></html>\n"}, {"web/app.js", "console.log(1);\n"},
    {"web/style.css", "body{}\n"},         {"web/data.bin", std::string_view("\x00\x01\x02", 3)},
    {"web/notes", "plain text\n"},         {"web/sub/a.html", "<p>a</p>\n"},
    {"web/sub/b&<x>.txt", "b\n"},          {"web/sub/deeper/c.svg", "<svg/>\n"},
    {"other/secret.txt", "no\n"},
};

// The outer Tree is a temporary, while kFiles has static storage and outlives whatever is built on
// it. The result of sub is dereferenced unchecked, so kFiles must keep at least one path under
// "web/". Paths asked of the returned tree leave that prefix out: "app.js", not "web/app.js".
Tree webTree() { return *Tree(kFiles, std::size(kFiles)).sub("web"); }

// The target may carry a query string, and headers are name and value pairs handed on in the order
// given.
Request get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return testing_support::makeRequest("GET", target, headers);
}

// Builds a new tree for each call, and that tree is gone when the caller reads the response. The
// body can therefore rest only on the bytes in kFiles or on text the response holds itself. Tests
// that compare memory files keep a tree of their own and call serveTree directly.
Response serve(const Request& req) {
  Response res;
  lib::files::serveTree(webTree(), req, res);
  return res;
}

}  // namespace

TEST(Tree, SubAndRead) {
  Tree all(kFiles, std::size(kFiles));
  // sub gives a tree for a directory only: the path of a file yields nothing, just as an unknown
  // path does.
  EXPECT_FALSE(all.sub("web/app.js").has_value());
  EXPECT_FALSE(all.sub("missing").has_value());
  auto web = webTree();
  EXPECT_EQ(*web.read("app.js"), "console.log(1);\n");
  // The path is not resolved upwards: "web/../other/secret.txt" would name an existing entry if
  // dots were followed, yet the read finds nothing.
  EXPECT_FALSE(web.read("../other/secret.txt").has_value());
  EXPECT_FALSE(web.read("secret.txt").has_value());
  EXPECT_TRUE(web.isDir("sub/deeper"));
  // A directory is matched by whole path segments. "su" is a prefix of "sub/a.html" as text, but
  // no slash follows it there.
  EXPECT_FALSE(web.isDir("su"));
}

TEST(ServeTree, FilesWithTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
    // A string_view rather than a C string, so that the three bytes of data.bin, the first of them
    // zero, compare in full.
    std::string_view body;
  } cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/style.css", "text/css; charset=utf-8", "body{}\n"},
      {"/sub/a.html", "text/html; charset=utf-8", "<p>a</p>\n"},
      {"/sub/deeper/c.svg", "image/svg+xml", "<svg/>\n"},
      {"/notes", "text/plain; charset=utf-8", "plain text\n"},
      {"/data.bin", "application/octet-stream", std::string_view("\x00\x01\x02", 3)},
  };
  // The type follows the extension: "/notes" has none and comes out as plain text, while
  // "/data.bin" with its zero byte comes out as octet-stream. The entries in kFiles give no tag,
  // hence no ETag is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = serve(get(c.path));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), c.type);
    EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(res.headers.has("Last-Modified"));
    EXPECT_FALSE(res.headers.has("ETag"));
    EXPECT_EQ(res.bodyView(), c.body);
  }
}

TEST(ServeTree, NotFoundAndRedirects) {
  struct Case {
    const char* target;
    int status;
    // A relative reference, to be resolved against the request path: "sub/" from "/sub" leads to
    // "/sub/", and "../app.js" from "/app.js/" leads back to "/app.js". The query is carried over.
    // "/nothing/index.html" is redirected although no such directory exists, so the name
    // index.html decides before any lookup matters.
    const char* location;
  } cases[] = {
      {"/missing.js", 404, nullptr},  {"/api/nothing", 404, nullptr},
      {"/secret.txt", 404, nullptr},  {"/../other/secret.txt", 404, nullptr},
      {"/sub", 301, "sub/"},          {"/sub/deeper?x=1", 301, "deeper/?x=1"},
      {"/sub/index.html", 301, "./"}, {"/nothing/index.html", 301, "./"},
      {"/app.js/", 301, "../app.js"}, {"/sub/a.html/?q", 301, "../a.html?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = serve(get(c.target));
    EXPECT_EQ(res.status, c.status);
    // Cases with status 404 hold a null location, which must not reach the comparison in the other
    // branch.
    if (c.status == 404) {
      EXPECT_EQ(res.bodyView(), "404 page not found\n");
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(res.headers.get("Location"), c.location);
    }
  }
}

// "web/sub" has no index.html, so the page is generated. The odd name is escaped twice over in the
// link, with %3C and %3E for the URL and &amp; for the attribute, but only for HTML in the visible
// text. "deeper" has no entry of its own: it is listed once, with a slash, because a path runs
// through it.
TEST(ServeTree, DirectoryListing) {
  auto res = serve(get("/sub/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.bodyView(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a.html\">a.html</a>\n"
            "<a href=\"b&amp;%3Cx%3E.txt\">b&amp;&lt;x&gt;.txt</a>\n"
            "<a href=\"deeper/\">deeper/</a>\n"
            "</pre>\n");
}

// Positions count from 0 and the end is inclusive, so "0-4" of ten bytes gives five. A suffix
// counts from the end: "-3" starts at 10 - 3 = 7, and "-30" is cut to the whole content but still
// answers 206. An end beyond the content is cut to 9. A well-formed range that selects nothing and
// a malformed one both answer 416, with different texts.
TEST(ServeContent, Ranges) {
  const std::string_view data = "0123456789";
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // nullptr: no such header
    std::string_view body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes= 2-3 ", 206, "bytes 2-3/10", "23"},
      {"bytes=0-1,4-5", 200, nullptr, "0123456789"},  // several ranges: the whole content
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      // Every 416 names the length; a unit other than bytes is ignored.
      {"bytes=4-2", 416, "bytes */10", "invalid range\n"},
      {"bytes=x-1", 416, "bytes */10", "invalid range\n"},
      {"bytes=5", 416, "bytes */10", "invalid range\n"},
      {"bytes=--1", 416, "bytes */10", "invalid range\n"},
      {"items=0-1", 200, nullptr, "0123456789"},
      {"bytesx=0-1", 200, nullptr, "0123456789"},
      {"Bytes=1-2", 206, "bytes 1-2/10", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response res;
    // The name argument, not the request path, supplies the extension for the type. The data comes
    // without a tag, so no validator plays a part here.
    lib::files::serveContent(get("/x.txt", {{"Range", c.range}}), res, "x.txt", data);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.bodyView(), c.body);
    // Null means that the header must be missing, which is a stricter check than comparing with an
    // empty value.
    if (c.contentRange) {
      EXPECT_EQ(res.headers.get("Content-Range"), c.contentRange);
    } else {
      EXPECT_FALSE(res.headers.has("Content-Range"));
    }
    // For a 416 the body is the error text and not part of the content, so its length is left
    // unchecked here.
    if (c.status != 416) {
      EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// With a bare string_view the content has no entity tag. If-Range then cannot match and the range
// is dropped in favour of the whole content, while "*" in If-None-Match still matches because it
// asks only whether a content exists.
TEST(ServeContent, ConditionalsWithoutValidators) {
  const std::string_view data = "0123456789";
  Response ifRange;
  lib::files::serveContent(get("/x", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}), ifRange, "x.txt", data);
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.bodyView(), data);

  Response noneMatch;
  lib::files::serveContent(get("/x", {{"If-None-Match", "*"}}), noneMatch, "x.txt", data);
  EXPECT_EQ(noneMatch.status, 304);
  EXPECT_TRUE(noneMatch.bodyView().empty());

  Response etagList;  // no entity tag can match, so the content is sent
  lib::files::serveContent(get("/x", {{"If-None-Match", "\"abc\""}}), etagList, "x.txt", data);
  EXPECT_EQ(etagList.status, 200);

  Response preset;  // a type set by the caller wins over the extension
  preset.headers.set("Content-Type", "text/html; charset=utf-8");
  lib::files::serveContent(get("/"), preset, "page.js", data);
  EXPECT_EQ(preset.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST(MemoryFile, HoldsTheBytesSealed) {
  const std::string bytes(100000, 'q');
  lib::files::MemoryFile file(bytes);
  const int fd = file.fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file.fd(), fd);  // made once
  // One byte more than expected, so that the read below would also reveal a file that is too long:
  // it must return 100000 although 100001 were asked for.
  std::string back(bytes.size() + 1, '\0');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
  back.resize(bytes.size());
  EXPECT_EQ(back, bytes);
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // The mask picks out the four seals that matter and lets others be present. F_SEAL_SEAL belongs
  // to them because it fixes the set, so no seal can be added later.
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
}

// What counts is where the body's bytes lie, not what they say: the body must be a view wholly
// inside the range that the file was made from. "other bytes", "owned text" and "a shared string"
// hold the same letters at other addresses and get no file.
TEST(MemoryFile, AttachesOnlyABodyWithinItsBytes) {
  // Static, so that the lambdas without a capture can name it.
  static const std::string bytes(50000, 'w');
  lib::files::MemoryFile file(bytes);
  const std::string elsewhere(10, 'w');
  struct Case {
    const char* name;
    std::function<void(Response&)> set;
    // A marker and not a real descriptor, since the number is known only at run time: 1 stands for
    // file.fd(), -1 for no file.
    int fd;  // 1: the file's
    // Distance of the view's start from the start of the file's bytes: substr(123, 456) gives 123.
    // The view that starts at 49990 with 20 bytes would end at 50010, past 50000, so it is refused
    // and the offset stays 0.
    std::uint64_t offset;
  } cases[] = {
      {"whole", [](Response& r) { r.setSharedBody(std::string_view(bytes)); }, 1, 0},
      {"a part", [](Response& r) { r.setSharedBody(std::string_view(bytes).substr(123, 456)); }, 1, 123},
      {"running past the end", [](Response& r) { r.setSharedBody(std::string_view(bytes.data() + 49990, 20)); }, -1, 0},
      {"other bytes", [&](Response& r) { r.setSharedBody(std::string_view(elsewhere)); }, -1, 0},
      {"owned text", [](Response& r) { r.setBody(std::string(bytes)); }, -1, 0},
      {"a shared string", [](Response& r) { r.setSharedBody(std::make_shared<const std::string>(bytes)); }, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    c.set(res);
    // Must follow c.set, since attach judges the body that the response already has.
    file.attach(res);
    EXPECT_EQ(res.bodyFile, c.fd == 1 ? file.fd() : -1);
    EXPECT_EQ(res.bodyFileOffset, c.offset);
    // A body set afterwards is sent from memory again.
    res.setBody("later");
    EXPECT_EQ(res.bodyFile, -1);
  }
}

// The limit is inclusive: a file of exactly kMemoryFileMin bytes gets a memory file, one byte less
// does not.
TEST(ServeTree, LargeFilesAreServedFromTheirMemoryFile) {
  static const std::string big(lib::files::kMemoryFileMin, 'b');
  static const std::string small(lib::files::kMemoryFileMin - 1, 's');
  const EmbeddedFile files[] = {{"web/big.js", big}, {"web/small.js", small}};
  const Tree tree = *Tree(files, std::size(files)).sub("web");
  ASSERT_NE(tree.memoryFile("big.js"), nullptr);
  EXPECT_EQ(tree.memoryFile("small.js"), nullptr);
  EXPECT_EQ(Tree(files, std::size(files)).memoryFile("big.js"), nullptr);  // paths are the tree's

  Response whole;
  lib::files::serveTree(tree, get("/big.js"), whole);
  // Descriptors are compared, so the tree that serves must be the same object that is asked for
  // its memory file.
  EXPECT_EQ(whole.bodyFile, tree.memoryFile("big.js")->fd());
  EXPECT_EQ(whole.bodyFileOffset, 0u);

  Response part;
  lib::files::serveTree(tree, get("/big.js", {{"Range", "bytes=100-199"}}), part);
  EXPECT_EQ(part.status, 206);
  // The end is inclusive: 199 - 100 + 1 = 100 bytes. The view covers just the part, and the offset
  // tells where that part begins in the file.
  EXPECT_EQ(part.bodyView().size(), 100u);
  EXPECT_EQ(part.bodyFileOffset, 100u);

  Response smallRes;
  lib::files::serveTree(tree, get("/small.js"), smallRes);
  EXPECT_EQ(smallRes.bodyFile, -1);
}

namespace {

// A content in three forms whose bytes tell them apart.
const lib::files::Content kForms{{"identity-bytes", "\"id\""}, {"gzip-bytes", "\"gz\""}, {"br-bytes", "\"br\""}};

}  // namespace

// The form is chosen first, and conditions and ranges then apply to that form alone. With gzip
// chosen, the tag of the identity form fails If-Match, and "bytes=0-3" cuts the 10 gzip bytes,
// giving "0-3/10" rather than a total of 14. If-None-Match accepts a weak tag; If-Match and
// If-Range need a strong one. A matching If-None-Match answers 304 to GET and HEAD but 412 to PUT.
TEST(ServeContent, FormsValidatorsAndRanges) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Also empty for 304, 412 and 416, even where a compressed form was chosen: those answers
    // carry none of its bytes.
    const char* encoding;  // "" for none
    // The tag of the chosen form, sent with 304 as well. It is left out of 412 and 416, whose
    // bodies are error texts.
    const char* etag;      // "" for none
    // What the response holds, not what goes over the wire: the HEAD case expects the bytes of the
    // form here too.
    std::string_view body;
    // The default lets cases without a range leave the field off. A 416 fills it with the length
    // of the chosen form.
    const char* contentRange = "";
  } cases[] = {
      {"no Accept-Encoding", "GET", {}, 200, "", "\"id\"", "identity-bytes"},
      {"gzip", "GET", {{"Accept-Encoding", "gzip, deflate"}}, 200, "gzip", "\"gz\"", "gzip-bytes"},
      {"brotli first", "GET", {{"Accept-Encoding", "gzip, deflate, br"}}, 200, "br", "\"br\"", "br-bytes"},
      {"HEAD", "HEAD", {{"Accept-Encoding", "gzip"}}, 200, "gzip", "\"gz\"", "gzip-bytes"},
      {"If-None-Match of the form",
       "GET",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"gz\""}},
       304,
       "",
       "\"gz\"",
       ""},
      {"If-None-Match, weak",
       "GET",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", "W/\"gz\""}},
       304,
       "",
       "\"gz\"",
       ""},
      {"If-None-Match in a list", "HEAD", {{"If-None-Match", "\"gz\", \"id\""}}, 304, "", "\"id\"", ""},
      {"If-None-Match of another form",
       "GET",
       {{"Accept-Encoding", "br"}, {"If-None-Match", "\"gz\""}},
       200,
       "br",
       "\"br\"",
       "br-bytes"},
      {"If-None-Match on PUT", "PUT", {{"If-None-Match", "\"id\""}}, 412, "", "", "Precondition Failed\n"},
      {"If-Match, same", "GET", {{"If-Match", "\"id\""}}, 200, "", "\"id\"", "identity-bytes"},
      {"If-Match, other form",
       "GET",
       {{"Accept-Encoding", "gzip"}, {"If-Match", "\"id\""}},
       412,
       "",
       "",
       "Precondition Failed\n"},
      {"If-Match, weak", "GET", {{"If-Match", "W/\"id\""}}, 412, "", "", "Precondition Failed\n"},
      {"range of the compressed form",
       "GET",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}},
       206,
       "gzip",
       "\"gz\"",
       "gzip",
       "bytes 0-3/10"},
      {"If-Range of the form",
       "GET",
       {{"Range", "bytes=9-"}, {"If-Range", "\"id\""}},
       206,
       "",
       "\"id\"",
       "bytes",
       "bytes 9-13/14"},
      {"If-Range of another form",
       "GET",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1"}, {"If-Range", "\"id\""}},
       200,
       "br",
       "\"br\"",
       "br-bytes"},
      {"If-Range, weak",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"id\""}},
       200,
       "",
       "\"id\"",
       "identity-bytes"},
      {"If-Range with a date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 01 Dec 2026 10:00:00 GMT"}},
       200,
       "",
       "\"id\"",
       "identity-bytes"},
      {"unsatisfiable range",
       "GET",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-"}},
       416,
       "",
       "",
       "invalid range: failed to overlap\n",
       "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    res.headers.set("Cache-Control", "no-cache");  // as the desktop's wrapper sets it
    lib::files::serveContent(testing_support::makeRequest(c.method, "/os.js", c.headers), res, "os.js", kForms);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.bodyView(), c.body);
    EXPECT_EQ(res.headers.get("Content-Encoding"), c.encoding);
    EXPECT_EQ(res.headers.get("ETag"), c.etag);
    EXPECT_EQ(res.headers.get("Content-Range"), c.contentRange);
    // Every answer says that it depends on Accept-Encoding, and keeps the wrapper's field.
    EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
    // The type and length checked here describe the content, so 412 and 416, which send an error
    // text, are left out.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.headers.get("Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(c.body.size()));
    }
    if (c.status == 304) {
      EXPECT_FALSE(res.headers.has("Content-Type"));
      EXPECT_FALSE(res.headers.has("Content-Length"));
    }
  }
}

// Empty forms count as not stored. With identity alone the answer is the same whatever
// Accept-Encoding says, so Vary would only split caches for nothing.
TEST(ServeContent, VaryOnlyWithCompressedForms) {
  Response plain;
  lib::files::serveContent(get("/x.png", {{"Accept-Encoding", "gzip"}}), plain, "x.png",
                           lib::files::Content{{"png", "\"p\""}, {}, {}});
  EXPECT_FALSE(plain.headers.has("Vary"));
  EXPECT_FALSE(plain.headers.has("Content-Encoding"));
  EXPECT_EQ(plain.headers.get("ETag"), "\"p\"");

  Response crossOrigin;  // beside the Vary of the cross-origin wrapper
  crossOrigin.headers.add("Vary", "Origin");
  lib::files::serveContent(get("/os.js"), crossOrigin, "os.js", kForms);
  // The field is added beside the existing one and not set over it: losing "Origin" would let a
  // cache hand one origin's answer to another.
  EXPECT_EQ(crossOrigin.headers.values("Vary"), (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
}

// Each form is measured against kMemoryFileMin by its own size. Identity and gzip reach it and get
// separate files; the brotli form of 100 bytes does not and is sent from memory, although it
// belongs to a large file.
TEST(ServeTree, CompressedFormsFromTheirMemoryFiles) {
  static const std::string big(lib::files::kMemoryFileMin + 10, 'b');
  static const std::string bigGz(lib::files::kMemoryFileMin, 'g');
  static const std::string smallBr(100, 'r');
  // The order is path, identity bytes and tag, gzip bytes and tag, brotli bytes and tag.
  const EmbeddedFile files[] = {{"web/big.js", big, "\"i\"", bigGz, "\"g\"", smallBr, "\"r\""}};
  const Tree tree = *Tree(files, std::size(files)).sub("web");
  const auto content = tree.content("big.js");
  ASSERT_NE(content.gzip.file, nullptr);
  EXPECT_EQ(content.br.file, nullptr);
  // The same object and not an equal copy: content and memoryFile hand out one shared file for the
  // identity form.
  EXPECT_EQ(content.identity.file, tree.memoryFile("big.js"));

  struct Case {
    const char* accept;
    const char* range;
    // Points to a file held for this tree, so the requests below must go to the same tree. Null
    // means that bodyFile stays -1.
    const lib::files::MemoryFile* file;
    // The offset counts within the chosen form's file: "bytes=16-" with gzip starts at 16 of the
    // compressed bytes and leaves bigGz.size() - 16.
    std::uint64_t offset;
    std::size_t size;
  } cases[] = {
      {"gzip", "", content.gzip.file, 0, bigGz.size()},
      {"gzip", "bytes=16-", content.gzip.file, 16, bigGz.size() - 16},
      {"", "", content.identity.file, 0, big.size()},
      {"br", "", nullptr, 0, smallBr.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + " " + c.range);
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Encoding", c.accept}};
    // An empty string stands for no Range header at all, whereas an empty Accept-Encoding is sent
    // as it is and selects identity.
    if (*c.range) headers.emplace_back("Range", c.range);
    Response res;
    lib::files::serveTree(tree, get("/big.js", headers), res);
    EXPECT_EQ(res.bodyFile, c.file ? c.file->fd() : -1);
    EXPECT_EQ(res.bodyFileOffset, c.offset);
    EXPECT_EQ(res.bodyView().size(), c.size);
  }
}

// The hundred similar lines compress well, so a gzip form is kept. Its tag is computed from the
// compressed bytes, which makes it differ from the identity tag, so a validator for one form
// cannot stand for the other.
TEST(PreparedContent, GzipWhereItPaysAndATagForEachForm) {
  std::string page = "<!doctype html>\n";
  for (int i = 0; i < 100; ++i) page += "<p>zeile " + std::to_string(i) + "</p>\n";
  const lib::files::PreparedContent prepared(page);
  const auto& c = prepared.content();
  EXPECT_EQ(c.identity.data, page);
  EXPECT_EQ(c.identity.etag, lib::http::entityTag(page));
  ASSERT_FALSE(c.gzip.data.empty());
  EXPECT_EQ(c.gzip.etag, lib::http::entityTag(c.gzip.data));
  EXPECT_NE(c.gzip.etag, c.identity.etag);
  EXPECT_TRUE(c.br.data.empty());  // brotli forms come from the build only

  // The gzip header and trailer alone take 18 bytes, more than the 8 of this page, so the form is
  // dropped. An empty data field marks that, while the identity form still gets its tag.
  const lib::files::PreparedContent tiny("<p>x</p>");  // nothing to gain
  EXPECT_TRUE(tiny.content().gzip.data.empty());
  EXPECT_FALSE(tiny.content().identity.etag.empty());
}
