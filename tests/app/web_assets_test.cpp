#include "app/web_assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <string_view>

namespace tavlin::app {
namespace {

std::string decompressed(const platform::ShellConfig::Asset& asset) {
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    const auto result =
        BrotliDecoderDecompress(asset.bytes.size(), reinterpret_cast<const std::uint8_t*>(asset.bytes.data()),
                                &size, reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return "(does not decompress)";
    return plain;
}

// The built page is kept compressed and decompresses to its recorded size, with the content type
// its name gives; the document is the page's own.
TEST(WebAssets, TheBuiltPageIsStoredCompressedAndReadsBackWhole) {
    const auto assets = embedded_web_assets();
    if (assets.empty()) GTEST_SKIP() << "built without the page";
    const auto index = assets.find("/index.html");
    ASSERT_NE(index, assets.end());
    EXPECT_EQ(index->second.mime, "text/html; charset=utf-8");
    std::size_t plain = 0, stored = 0;
    for (const auto& [path, asset] : assets) {
        ASSERT_TRUE(asset.brotli) << path;
        const std::string text = decompressed(asset);
        EXPECT_EQ(text.size(), asset.plain_size) << path;
        if (path.ends_with(".js")) EXPECT_EQ(asset.mime, "text/javascript; charset=utf-8") << path;
        if (path.ends_with(".css")) EXPECT_EQ(asset.mime, "text/css; charset=utf-8") << path;
        plain += asset.plain_size;
        stored += asset.bytes.size();
    }
    EXPECT_NE(decompressed(index->second).find("<title>Tavlin Zuzid</title>"), std::string::npos);
    EXPECT_LT(stored, plain);
}

// Whether the bytes lie whole in a read-only segment the program itself was loaded from (not a
// shared library's, not the heap's).
bool in_programs_read_only_image(std::string_view bytes) {
    struct Search {
        std::uintptr_t begin, end;
        bool found;
    } search{reinterpret_cast<std::uintptr_t>(bytes.data()),
             reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size(), false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            // The program is the first object, the one without a name.
            if (info->dlpi_name && *info->dlpi_name) return 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const auto& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
                const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
                if (s.begin >= from && s.end <= from + segment.p_memsz) s.found = true;
            }
            return 1;
        },
        &search);
    return search.found;
}

// The compressed page is not copied when the window starts: each file's bytes are a view of the
// program's own read-only data, the same bytes however often the table is asked for.
TEST(WebAssets, TheStoredFilesAreTheExecutablesOwnBytes) {
    const auto assets = embedded_web_assets();
    if (assets.empty()) GTEST_SKIP() << "built without the page";
    const auto again = embedded_web_assets();
    for (const auto& [path, asset] : assets) {
        ASSERT_FALSE(asset.bytes.empty()) << path;
        EXPECT_TRUE(in_programs_read_only_image(asset.bytes)) << path;
        EXPECT_EQ(again.at(path).bytes.data(), asset.bytes.data()) << path;
    }
}

}  // namespace
}  // namespace tavlin::app
