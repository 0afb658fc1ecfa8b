#include "app/app_config.hpp"

#include "app/app_acl.hpp"
#include "app/registry.hpp"
#include "app/web_assets.hpp"
#include "app_base/window.hpp"
#include "tavlin_config.hpp"

namespace tavlin::app {
namespace {

platform::WindowSpec main_window_spec() {
    return platform::WindowSpec{
        .label = app_base::main_window,
        .title = product_name,
        .width = 1040,
        .height = 720,
        // Hidden until setup brings it forward, so it never flashes up half drawn.
        .visible = false,
        .page = "index.html",
        .min_width = 900,
        .min_height = 600,
        .centered = true,
        .focus = true,
        .resizable = true,
        .closable = true,
        // The tray is the application's place; the window is not another task of its own.
        .skip_taskbar = true,
        .accepts_drops = true,
    };
}

}  // namespace

Result<platform::ShellConfig> build_app_configuration() {
    platform::ShellConfig config;
    config.product_name = product_name;
    config.identifier = config::bundle_id;
    config.version = TAVLIN_VERSION;
    config.windows.push_back(main_window_spec());
    config.csp = config::content_security_policy;
    config.assets = embedded_web_assets();
    const auto manifest = app_acl_manifest(commands());
    config.permissions = resolve_grants(manifest, main_window_capability(manifest), app_base::main_window);
    return config;
}

}  // namespace tavlin::app
