// Environment variables set for one test and put back when it ends, so that no test sees what an
// earlier one left behind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlin::test_support {

// A variable's value, or "" when it is unset.
inline std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Sets or unsets variables; each one's value from before its first set() comes back at the end.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // std::nullopt unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saves(name)) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        apply(name, value);
    }

private:
    bool saves(const std::string& name) const {
        for (const auto& [saved, value] : saved_)
            if (saved == name) return true;
        return false;
    }
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavlin::test_support
