#include "bridge/send_to_server.hpp"

#include "app/not_available.hpp"

namespace tavlin::bridge {

CommandResult<OrderedJson> secret_send_to_server(platform::App&, Json) {
    return std::unexpected(app::not_available_yet("secret_send_to_server"));
}

}  // namespace tavlin::bridge
