// Environment variables that steer GTK and WebKit while the shell starts, kept from the programs
// the application starts later (the terminal's shell, a browser, xdg-open): those inherit the
// environment as the application was given it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavlin::platform::gtk {

// Sets each of `values` the environment does not hold yet; the destructor removes again the
// ones it set. A variable the person set, even to nothing, keeps the person's value throughout.
class StartOnlyEnvironment {
public:
    using Value = std::pair<const char*, const char*>;  // name, value

    explicit StartOnlyEnvironment(std::span<const Value> values);
    ~StartOnlyEnvironment();
    StartOnlyEnvironment(const StartOnlyEnvironment&) = delete;
    StartOnlyEnvironment& operator=(const StartOnlyEnvironment&) = delete;

private:
    std::vector<std::string> set_;
};

// Puts `folder` (when there is one) first on the library path (LD_LIBRARY_PATH) of the programs
// started while it lives, before the person's own folders; the destructor gives the person's
// value back (unset where it was unset). An empty value of the person's names no folder and
// adds none (an empty entry would be the current folder).
class StartOnlyLibraryFolder {
public:
    explicit StartOnlyLibraryFolder(const std::optional<std::string>& folder);
    ~StartOnlyLibraryFolder();
    StartOnlyLibraryFolder(const StartOnlyLibraryFolder&) = delete;
    StartOnlyLibraryFolder& operator=(const StartOnlyLibraryFolder&) = delete;

private:
    bool set_ = false;
    std::optional<std::string> persons_;
};

// The speech folder this process took its flite libraries from (platform/speech/late_speech.hpp),
// where they are the program's own and not the system's; else nothing. WebKit's processes, given
// it first on their library path, load the same libraries.
std::optional<std::string> late_speech_folder();

// Has this process's EGL (glvnd's libEGL.so.1, which loads the GL driver a display needs) settle
// on no driver at all, for the rest of the process: it reads its list of drivers once, when it is
// first asked anything, and is first asked here while the list names none. Every EGL display
// asked for later fails, with no driver loaded. Programs started later still find their drivers:
// the environment is as it was. Answers whether EGL was asked: not where the person chose EGL's
// drivers (either of glvnd's variables), nor where there is no libEGL.so.1.
bool settle_egl_on_no_driver();

}  // namespace tavlin::platform::gtk
