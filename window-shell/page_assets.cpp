#include "window-shell/page_assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace kelvra::shell {

const EmbeddedAsset* find_asset(AssetTable assets, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

ShellResult<std::string> decode_asset(const EmbeddedAsset& asset) {
  // One extra byte of room tells a stream that is longer than recorded from an exact fit.
  std::string out(asset.size + 1, '\0');
  std::size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed_size, asset.data, &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    return shell_error(fmt::format("embedded page {} is damaged", asset.path));
  out.resize(out_size);
  return out;
}

}  // namespace kelvra::shell
