/*
 * Checks the pages embedded in the program against the source folder: listed pages are looked up
 * by path, decompressed and compared byte for byte with their files. Lookup is exact apart from a
 * leading slash and the empty path, and decoding refuses a damaged stream or one that does not
 * match its recorded size.
 */
#include "window-shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "dist/embedded_pages.hpp"
#include "support/files.hpp"

namespace kelvra::shell {
namespace {

TEST(EmbeddedPages, EveryWindowPageDecodesToItsSourceWithItsType) {
  const auto pages = dist::embedded_pages();
  const std::filesystem::path root = std::filesystem::path(KELVRA_SOURCE_DIR) / "dist" / "pages";
  struct Case {
    const char* path;
    const char* type;
  };
  for (const auto& c : {Case{"index.html", "text/html"}, Case{"toast.html", "text/html"},
                        Case{"subtitles.html", "text/html"}, Case{"tooltip.html", "text/html"},
                        Case{"page.js", "application/javascript"}, Case{"page.css", "text/css"}}) {
    const EmbeddedAsset* a = find_asset(pages, c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->content_type, c.type) << c.path;
    EXPECT_LT(a->compressed_size, a->size) << c.path;
    auto bytes = decode_asset(*a);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, testing::read_file(root / c.path)) << c.path;
  }
  // Every file of the folder is embedded, and nothing else.
  std::size_t files = 0;
  // is_regular_file() adds 1 for a file and 0 for a folder, so subfolders do not count.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) files += e.is_regular_file();
  EXPECT_EQ(pages.size(), files);
}

TEST(EmbeddedPages, PathsMatchExactly) {
  const auto pages = dist::embedded_pages();
  // Pointers are compared, so both spellings must give the same table entry: a leading slash is
  // ignored, and an empty path means index.html.
  EXPECT_EQ(find_asset(pages, "/index.html"), find_asset(pages, "index.html"));
  EXPECT_EQ(find_asset(pages, ""), find_asset(pages, "index.html"));
  EXPECT_EQ(find_asset(pages, "/"), find_asset(pages, "index.html"));
  EXPECT_EQ(find_asset(pages, "Index.html"), nullptr);
  EXPECT_EQ(find_asset(pages, "index.html?x=1"), nullptr);
  EXPECT_EQ(find_asset(pages, "../index.html"), nullptr);
}

TEST(EmbeddedPages, ADamagedStreamOrAWrongSizeIsRefused) {
  const EmbeddedAsset* a = find_asset(dist::embedded_pages(), "index.html");
  ASSERT_NE(a, nullptr);
  // A copy is damaged, not the embedded bytes; the asset below only points at this vector, which
  // must outlive it.
  std::vector<unsigned char> broken(a->data, a->data + a->compressed_size);
  broken[broken.size() / 2] ^= 0x5a;
  broken.resize(broken.size() - 3);
  EmbeddedAsset damaged = *a;
  damaged.data = broken.data();
  damaged.compressed_size = broken.size();
  EXPECT_FALSE(decode_asset(damaged));

  // The stream itself is intact here; only the declared size is off by one, first too small and
  // then too large.
  for (std::size_t size : {a->size - 1, a->size + 1}) {
    EmbeddedAsset wrong = *a;
    wrong.size = size;
    auto r = decode_asset(wrong);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), "embedded page index.html is damaged");
  }
}

}  // namespace
}  // namespace kelvra::shell
