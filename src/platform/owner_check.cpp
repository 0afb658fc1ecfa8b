/*
 * Forwards both owner checks to the module glib_face() yields, keeping no state between calls.
 */
#include "platform/owner_check.hpp"

#include "platform/glib_module.hpp"

namespace tavlin::platform {

std::expected<void, OwnerCheckUnavailable> SystemOwnerCheck::available() {
    const auto& face = glib_face();
    if (!face) return std::unexpected(OwnerCheckUnavailable{face.error()});
    return (*face)->owner_check_available();
}

bool SystemOwnerCheck::verify(std::string_view) {
    const auto& face = glib_face();
    // The && stops before dereferencing a module that failed to load, so that case counts as not
    // confirmed.
    return face && (*face)->owner_check_verify();
}

std::unique_ptr<OwnerCheck> make_owner_check() {
    return std::make_unique<SystemOwnerCheck>();
}

}  // namespace tavlin::platform
