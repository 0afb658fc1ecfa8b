/*
 * Checks how an image becomes the pixel bytes of a tray icon and how a menu label is escaped.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/gtk/tray_sni.hpp"
#include "support/pixbuf_png.hpp"

namespace tavlin::platform::gtk {
namespace {

// Takes pixels row by row and derives the height: 16 bytes with 4 channels and a width of 2 give 2
// rows.
std::string png_of(bool alpha, std::initializer_list<unsigned char> pixels, int width) {
    const int channels = alpha ? 4 : 3;
    const int height = static_cast<int>(pixels.size()) / channels / width;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    guchar* data = gdk_pixbuf_get_pixels(pixbuf);
    // Rows may be padded, so each one starts at a multiple of the stride, not of the width.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    auto it = pixels.begin();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * channels; ++x) data[y * stride + x] = *it++;
    std::string png = test_support::pixbuf_png(pixbuf);
    g_object_unref(pixbuf);
    return png;
}

TEST(SniTrayIcon, BecomesArgbInNetworkOrder) {
    auto icon = icon_pixmap_from_image(png_of(true,
                                              {0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xff,  //
                                               0x01, 0x02, 0x03, 0x00, 0x10, 0x20, 0x30, 0x80},
                                              2));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2);
    EXPECT_EQ(icon->height, 2);
    // Alpha moves to the front, so 11 22 33 44 becomes 44 11 22 33. The length is given because
    // the third pixel starts with a zero byte.
    EXPECT_EQ(icon->argb, std::string("\x44\x11\x22\x33\xff\xaa\xbb\xcc"
                                      "\x00\x01\x02\x03\x80\x10\x20\x30",
                                      16));
}

TEST(SniTrayIcon, WithoutAlphaIsOpaque) {
    auto icon = icon_pixmap_from_image(png_of(false, {0x11, 0x22, 0x33}, 1));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->argb, "\xff\x11\x22\x33");
}

TEST(SniTrayIcon, RefusesWhatIsNoImage) {
    EXPECT_FALSE(icon_pixmap_from_image(""));
    EXPECT_FALSE(icon_pixmap_from_image("\x89PNG\r\n\x1a\n but not really"));
}

TEST(SniTrayMenu, LabelsShowUnderscoresAsWritten) {
    EXPECT_EQ(dbusmenu_label("Open Tavlin Zuzid"), "Open Tavlin Zuzid");
    // A single underscore would mark an access key in the menu; a doubled one shows as one.
    EXPECT_EQ(dbusmenu_label("End my_shell_"), "End my__shell__");
}

}  // namespace
}  // namespace tavlin::platform::gtk
