// Build-time tool: compresses the user-interface pages with brotli and writes a C++ source
// file that holds their bytes, paths and content types.
//
//   kelvra_embed_pages OUT.cpp ROOT FILE...

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string content_type(const fs::path& p) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "application/javascript"},
      {".mjs", "application/javascript"}, {".css", "text/css"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},          {".wasm", "application/wasm"},
      {".txt", "text/plain"},       {".map", "application/json"},  {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},       {".onnx", "application/octet-stream"},
  };
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kelvra_embed_pages OUT.cpp ROOT FILE...\n";
    return 2;
  }
  const fs::path out_path = argv[1];
  const fs::path root = fs::weakly_canonical(argv[2]);
  std::vector<fs::path> files(argv + 3, argv + argc);
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Generated at build time by kelvra_embed_pages from the pages folder; do not edit.\n"
         "#include \"dist/embedded_pages.hpp\"\n\nnamespace kelvra::dist {\n\nnamespace {\n\n";
  std::ostringstream table;
  std::size_t index = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "kelvra_embed_pages: cannot read " << file << "\n";
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &packed_size, packed.data())) {
      std::cerr << "kelvra_embed_pages: cannot compress " << file << "\n";
      return 1;
    }
    const std::string rel = fs::weakly_canonical(file).lexically_relative(root).generic_string();
    if (rel.empty() || rel.starts_with("..")) {
      std::cerr << "kelvra_embed_pages: " << file << " is outside " << root << "\n";
      return 1;
    }
    out << "const unsigned char kAsset" << index << "[] = {";
    for (std::size_t i = 0; i < packed_size; ++i) {
      if (i % 20 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(packed[i]) << ',';
    }
    out << "\n};\n\n";
    table << "    {" << literal(rel) << ", " << literal(content_type(file)) << ", kAsset" << index << ", "
          << packed_size << ", " << bytes.size() << "},\n";
    ++index;
  }
  if (index == 0) out << "const unsigned char kNone[] = {0};\n\n";
  out << "const shell::EmbeddedAsset kAssets[] = {\n" << table.str();
  if (index == 0) out << "    {\"\", \"\", kNone, 0, 0},\n";
  out << "};\n\n}  // namespace\n\nshell::AssetTable embedded_pages() { return shell::AssetTable(kAssets, "
      << index << "); }\n\n}  // namespace kelvra::dist\n";

  // Rewritten only when it changed, so that an unchanged page set rebuilds nothing.
  const std::string text = out.str();
  std::ifstream old(out_path, std::ios::binary);
  const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;
  std::ofstream write(out_path, std::ios::binary | std::ios::trunc);
  write << text;
  return write ? 0 : 1;
}
