#include "app_config.hpp"

#include "registry.hpp"
#include "tavlin_config.hpp"

namespace tavlin {

Result<platform::ShellConfig> build_app_configuration() {
    platform::ShellConfig config;
    config.product_name = product_name;
    config.identifier = config::bundle_id;
    config.version = TAVLIN_VERSION;
    // Hidden until setup brings it forward, so it never flashes up half drawn.
    config.windows.push_back(platform::WindowSpec{main_window, product_name, 1100, 760, false});
    for (const Command& command : commands())
        config.permissions[std::string(command.name)].insert(main_window);
    return config;
}

}  // namespace tavlin
