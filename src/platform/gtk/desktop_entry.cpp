// The desktop module's one entry: the program loads the module when the application starts and
// asks it here for what it makes (see platform/desktop_module.hpp).
#include "platform/desktop_module.hpp"
#include "platform/gtk/gtk_shell.hpp"

extern "C" __attribute__((visibility("default"))) const tavlin::platform::DesktopFace* tavlin_desktop_face() {
    static const tavlin::platform::DesktopFace face{
        .version = TAVLIN_VERSION,
        .make_shell = [](std::vector<std::string> args) -> std::shared_ptr<tavlin::platform::Shell> {
            return std::make_shared<tavlin::platform::gtk::GtkShell>(std::move(args));
        },
    };
    return &face;
}
