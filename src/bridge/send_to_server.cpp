#include "bridge/send_to_server.hpp"

#include "not_available.hpp"

namespace tavlin::bridge {

CommandResult<OrderedJson> secret_send_to_server(platform::App&, Json) {
    return std::unexpected(not_available_yet("secret_send_to_server"));
}

}  // namespace tavlin::bridge
