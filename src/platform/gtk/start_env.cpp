/*
 * Two guard classes change the environment in their constructors and put it back in their
 * destructors, so their scope decides which child processes see the change. late_speech_folder()
 * takes a path from the loader in the form StartOnlyLibraryFolder accepts, and
 * settle_egl_on_no_driver() wraps one EGL query in a StartOnlyEnvironment. The environment belongs
 * to the whole process, so no other thread may be using it while a guard is built or destroyed.
 */
#include "platform/gtk/start_env.hpp"

#include <dlfcn.h>
#include <glib.h>

#include <filesystem>

#include "core/library_table.hpp"
#include "platform/speech/late_speech.hpp"

namespace tavlin::platform::gtk {

StartOnlyEnvironment::StartOnlyEnvironment(std::span<const Value> values) {
    for (const auto& [name, value] : values) {
        // g_getenv() returns null just for an unset name, so a variable set to nothing is skipped
        // too and stays out of set_.
        if (g_getenv(name) || !g_setenv(name, value, TRUE)) continue;
        set_.emplace_back(name);
    }
}

StartOnlyEnvironment::~StartOnlyEnvironment() {
    for (const auto& name : set_) g_unsetenv(name.c_str());
}

namespace {

constexpr const char* library_path = "LD_LIBRARY_PATH";

}  // namespace

StartOnlyLibraryFolder::StartOnlyLibraryFolder(const std::optional<std::string>& folder) {
    if (!folder) return;
    // Copied before the variable is overwritten, and kept even when empty, so the destructor can
    // tell an empty value from an unset one.
    if (const char* persons = g_getenv(library_path)) persons_ = persons;
    // With folder "/a" and "/b:/c" in the variable the value becomes "/a:/b:/c"; with the variable
    // unset it is "/a".
    const std::string value = persons_ && !persons_->empty() ? *folder + ":" + *persons_ : *folder;
    set_ = g_setenv(library_path, value.c_str(), TRUE);
}

StartOnlyLibraryFolder::~StartOnlyLibraryFolder() {
    if (!set_) return;
    if (persons_)
        g_setenv(library_path, persons_->c_str(), TRUE);
    else
        g_unsetenv(library_path);
}

std::optional<std::string> late_speech_folder() {
    // Whichever libflite.so.1 the process loaded (by its name, as WebKit found it), not another.
    const std::string flite(speech::libraries[0]);
    // RTLD_NOLOAD gives a handle just when the library is already loaded; the handle still counts
    // as a reference, which dlclose() gives back.
    void* loaded = dlopen(flite.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!loaded) return std::nullopt;
    std::optional<std::string> folder;
    const std::string marker(speech::marker);
    Dl_info info{};
    if (void* mark = dlsym(loaded, marker.c_str()); mark && dladdr(mark, &info) && info.dli_fname)
        if (const std::filesystem::path file(info.dli_fname); file.is_absolute())
            folder = file.lexically_normal().parent_path().string();
    dlclose(loaded);
    return folder;
}

namespace {

constexpr const char* driver_files = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* driver_folders = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr int egl_extensions = 0x3055;  // EGL_EXTENSIONS

struct Egl {
    const char* (*eglQueryString)(void* display, int name) = nullptr;
};

}  // namespace

bool settle_egl_on_no_driver() {
    if (g_getenv(driver_files) || g_getenv(driver_folders)) return false;
    // Kept loaded: loaded anew, it would read its list of drivers anew.
    auto egl = load_library_table<Egl>("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL, [](Egl& api, auto need) {
        need(api.eglQueryString, "eglQueryString");
    });
    if (!egl) return false;
    const StartOnlyEnvironment::Value no_files[] = {{driver_files, ""}};
    // Has to live until the query is made; its destructor takes the variable out again on return.
    const StartOnlyEnvironment no_driver(no_files);
    // The client extensions of every driver on the list: the first question, which reads it.
    egl->eglQueryString(nullptr, egl_extensions);
    return true;
}

}  // namespace tavlin::platform::gtk
