/*
 * Builds empty client hooks with an allocated holder, so run scopes can note their done flag.
 */
#include "credentials/client_hooks.hpp"

namespace tavlin::credentials {

ClientHooks new_bridge_slots() {
    ClientHooks hooks;
    hooks.newest_done_flag = std::make_shared<std::atomic<std::shared_ptr<std::atomic<bool>>>>();
    return hooks;
}

}  // namespace tavlin::credentials
