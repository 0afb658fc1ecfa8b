#include "bridge/usage.hpp"

#include <unistd.h>

#include "core/sys.hpp"

namespace tavlin::bridge {
namespace {

int print(std::string_view text) {
    return sys::write_all(STDOUT_FILENO, text) ? 0 : 1;
}

}  // namespace

std::string version_text() {
    return std::string("tavlin-vault ").append(TAVLIN_VERSION).append("\n");
}

int print_usage() {
    return print(usage_text());
}

int print_version() {
    return print(version_text());
}

}  // namespace tavlin::bridge
