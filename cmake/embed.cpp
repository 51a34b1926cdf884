// Build-time tool for the web tree, run by the build before the server is
// compiled:
//
//   trellios_embed icons GLYPHS PALETTES NAME OUT_DIR
//     draws the home-screen icons of the web app manifest from the pixel glyph
//     NAME of GLYPHS (shared/glyphs.json) in the first palette of PALETTES
//     (shared/palettes.json), as PNG files under OUT_DIR/icons/;
//
//   trellios_embed table ROOT SUBDIR OUT.cpp
//     writes a C++ source holding every file below ROOT/SUBDIR as a table of
//     bytes (webfs::kFiles), each with its strong entity tag and, for text
//     files where it pays, its gzip and brotli forms with theirs.
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/encoding.h"

namespace fs = std::filesystem;

namespace {

// brotli (RFC 7932) at the highest quality, for text; empty when it fails.
std::string brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return {};
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

bool readFile(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in) || in.eof();
}

// Writes text to p unless p holds it already, so that the build sees no change.
bool writeIfDifferent(const fs::path& p, const std::string& text) {
  std::string old;
  if (readFile(p, old) && old == text) return true;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// ---- icons ------------------------------------------------------------------

struct RGB {
  std::uint8_t r, g, b;
};

RGB parseColour(const std::string& hex) {
  auto v = std::stoul(hex.substr(1), nullptr, 16);
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit RGB PNG of width by width pixels.
std::string png(int width, const std::vector<RGB>& pixels) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(width) * (3 * static_cast<std::size_t>(width) + 1));
  for (int y = 0; y < width; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      const RGB& p =
          pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
      raw.push_back(static_cast<char>(p.r));
      raw.push_back(static_cast<char>(p.g));
      raw.push_back(static_cast<char>(p.b));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  packed.resize(size);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string head;
  put32(head, static_cast<std::uint32_t>(width));
  put32(head, static_cast<std::uint32_t>(width));
  head += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter method, no interlace
  chunk(out, "IHDR", head);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

// The glyph on the ground, each of its pixels a square block of whole screen
// pixels, centred, filling `fill` of the width; every third screen row of a
// lit block a little darker, as the tube's scanlines draw it.
std::vector<RGB> drawIcon(const std::vector<std::string>& rows, int width, double fill, RGB ground, RGB lit, RGB line) {
  std::vector<RGB> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(width), ground);
  const int cells = static_cast<int>(rows.size());
  const int block = std::max(1, static_cast<int>(width * fill) / cells);
  const int origin = (width - block * cells) / 2;
  for (int gy = 0; gy < cells; ++gy) {
    for (int gx = 0; gx < static_cast<int>(rows[static_cast<std::size_t>(gy)].size()); ++gx) {
      if (rows[static_cast<std::size_t>(gy)][static_cast<std::size_t>(gx)] != '#') continue;
      for (int y = origin + gy * block; y < origin + (gy + 1) * block; ++y)
        for (int x = origin + gx * block; x < origin + (gx + 1) * block; ++x)
          px[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
              (block >= 6 && y % 3 == 0) ? line : lit;
    }
  }
  return px;
}

int icons(const std::string& glyphsPath, const std::string& palettesPath, const std::string& name,
          const fs::path& outDir) {
  std::string glyphsText, palettesText;
  if (!readFile(glyphsPath, glyphsText) || !readFile(palettesPath, palettesText)) {
    std::cerr << "trellios_embed: cannot read " << glyphsPath << " or " << palettesPath << "\n";
    return 1;
  }
  std::vector<std::string> rows;
  RGB ground{}, lit{}, line{};
  try {
    const auto glyphs = nlohmann::json::parse(glyphsText);
    rows = glyphs.at(name).get<std::vector<std::string>>();
    // The first palette is the one the page starts in.
    const auto palettes = nlohmann::ordered_json::parse(palettesText);
    const auto& first = palettes.begin().value();
    ground = parseColour(first.at("bg").get<std::string>());
    lit = parseColour(first.at("p").get<std::string>());
    line = parseColour(first.at("mid").get<std::string>());
  } catch (const std::exception& e) {
    std::cerr << "trellios_embed: " << e.what() << "\n";
    return 1;
  }
  // "any" icons show the glyph large; maskable ones keep it inside the safe
  // circle (80 % of the width) that launchers may crop to; the Apple touch
  // icon is opaque and gets its rounded corners from the system.
  struct Icon {
    const char* file;
    int width;
    double fill;
  } const list[] = {
      {"icons/icon-192.png", 192, 0.75},          {"icons/icon-512.png", 512, 0.75},
      {"icons/maskable-192.png", 192, 0.5625},    {"icons/maskable-512.png", 512, 0.5625},
      {"icons/apple-touch-icon.png", 180, 0.625},
  };
  for (const auto& icon : list) {
    if (!writeIfDifferent(outDir / icon.file,
                          png(icon.width, drawIcon(rows, icon.width, icon.fill, ground, lit, line)))) {
      std::cerr << "trellios_embed: cannot write " << (outDir / icon.file) << "\n";
      return 1;
    }
  }
  return 0;
}

// ---- table ------------------------------------------------------------------

bool isText(const fs::path& p) {
  static const std::array<std::string_view, 8> exts = {".html", ".js",  ".css", ".json",
                                                       ".svg",  ".txt", ".xml", ".webmanifest"};
  const std::string ext = p.extension().string();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

void bytesArray(std::ostringstream& out, const std::string& name, std::string_view bytes) {
  out << "const char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<int>(static_cast<signed char>(bytes[i])) << ",";
  }
  out << "0};\n";
}

std::string view(const std::string& name, std::size_t size) {
  return "std::string_view(" + name + ", " + std::to_string(size) + ")";
}

std::string quoted(const std::string& tag) {
  std::string out = "\"";
  for (char c : tag) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int table(const fs::path& root, const std::string& subdir, const fs::path& outFile) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / subdir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).generic_string());
  }
  if (ec) {
    std::cerr << "trellios_embed: " << (root / subdir) << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::ostringstream body, rows;
  body << "// Generated from the web tree at build time. Do not edit.\n#include \"http/files.h\"\n\nnamespace {\n";
  // Kept only where it is smaller on the wire, "Content-Encoding" included.
  constexpr std::size_t fieldCost = 24;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string data;
    if (!readFile(root / files[i], data)) {
      std::cerr << "trellios_embed: cannot read " << files[i] << "\n";
      return 1;
    }
    const std::string n = "data" + std::to_string(i);
    bytesArray(body, n, data);
    std::string row = "    {\"" + files[i] + "\", " + view(n, data.size()) + ", " + quoted(lib::http::entityTag(data));
    std::string gz, br;
    if (isText(files[i])) {
      gz = lib::http::gzip(data);
      br = brotli(data);
      if (gz.empty() || gz.size() + fieldCost >= data.size()) gz.clear();
      if (br.empty() || br.size() + fieldCost >= data.size() || (!gz.empty() && br.size() >= gz.size())) br.clear();
    }
    if (!gz.empty()) {
      bytesArray(body, n + "gz", gz);
      row += ", " + view(n + "gz", gz.size()) + ", " + quoted(lib::http::entityTag(gz));
    } else {
      row += ", {}, {}";
    }
    if (!br.empty()) {
      bytesArray(body, n + "br", br);
      row += ", " + view(n + "br", br.size()) + ", " + quoted(lib::http::entityTag(br));
    } else {
      row += ", {}, {}";
    }
    rows << row << "},\n";
  }
  body << "}  // namespace\n\nnamespace webfs {\n\nextern const lib::files::EmbeddedFile kFiles[];\n"
          "extern const std::size_t kFileCount;\nconst lib::files::EmbeddedFile kFiles[] = {\n"
       << rows.str() << "};\nconst std::size_t kFileCount = " << files.size() << ";\n\n}  // namespace webfs\n";
  if (!writeIfDifferent(outFile, body.str())) {
    std::cerr << "trellios_embed: cannot write " << outFile << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "icons") return icons(args[1], args[2], args[3], args[4]);
  if (args.size() == 4 && args[0] == "table") return table(args[1], args[2], args[3]);
  std::cerr << "usage: trellios_embed icons GLYPHS PALETTES NAME OUT_DIR | table ROOT SUBDIR OUT.cpp\n";
  return 2;
}
