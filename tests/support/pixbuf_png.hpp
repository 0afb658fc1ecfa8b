// A pixbuf's image as PNG bytes, for tests that hand the tray or a window an icon.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace tavlin::test_support {

// The PNG encoding of `pixbuf`; the pixbuf stays the caller's.
inline std::string pixbuf_png(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string png(buffer, size);
    g_free(buffer);
    return png;
}

}  // namespace tavlin::test_support
