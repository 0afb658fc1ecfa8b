// Environment variables that steer GTK and WebKit while the shell starts, kept from the programs
// the application starts later (the terminal's shell, a browser, xdg-open): those inherit the
// environment as the application was given it.
#pragma once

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

// Has this process's EGL (glvnd's libEGL.so.1, which loads the GL driver a display needs) settle
// on no driver at all, for the rest of the process: it reads its list of drivers once, when it is
// first asked anything, and is first asked here while the list names none. Every EGL display
// asked for later fails, with no driver loaded. Programs started later still find their drivers:
// the environment is as it was. Answers whether EGL was asked: not where the person chose EGL's
// drivers (either of glvnd's variables), nor where there is no libEGL.so.1.
bool settle_egl_on_no_driver();

}  // namespace tavlin::platform::gtk
