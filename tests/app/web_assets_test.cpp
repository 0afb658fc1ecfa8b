#include "app/web_assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace tavlin::app
