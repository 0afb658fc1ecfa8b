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

}  // namespace tavlin::platform::gtk
