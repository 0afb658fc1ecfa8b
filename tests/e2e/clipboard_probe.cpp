// The secret clipboard over the real GTK clipboard, for tests/e2e/clipboard_xvfb: the copy and
// its clearing run as in the application, on a clock the driver moves, so the clearing delay
// costs no real time. Commands on standard input, one per line; answers on standard output:
//   copy <value> <seconds>  -> copied | failed <text>
//   advance <seconds>       -> advanced
//   settle                  -> settled   (every clearing that is due has done its work)
//   quit                    -> exit <code>
// "ready" is printed once the shell runs.
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "probe.hpp"

using namespace tavlin;
using namespace tavlin::platform;
using namespace tavlin::probe;

namespace {

void drive(App app) {
    FakeClock clock;
    std::optional<BlockingPool> clearings(std::in_place);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "copy") {
            std::string value;
            std::uint64_t seconds = 0;
            words >> value >> seconds;
            auto copied = app::copy_secret_to_clipboard([app]() -> Clipboard& { return app.clipboard(); },
                                                        value, seconds, clock, *clearings);
            say(copied ? "copied" : "failed " + copied.error().text());
        } else if (command == "advance") {
            long long seconds = 0;
            words >> seconds;
            clock.advance(std::chrono::seconds(seconds));
            say("advanced");
        } else if (command == "settle") {
            // Dropping the pool waits for its clearings; only those already due may be waiting.
            clearings.reset();
            clearings.emplace();
            say("settled");
        } else if (command == "quit") {
            (void)app.exit(0);
            return;
        }
    }
    (void)app.exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    auto shell = std::make_shared<gtk::GtkShell>(std::vector<std::string>(argv, argv + argc));
    App app(shell);
    app.plugin(ClipboardPlugin{});
    std::jthread driver;
    app.on_setup([&](App& a) -> ShellResult {
        driver = std::jthread([a] { drive(a); });
        say("ready");
        return {};
    });
    ShellConfig config{
        .product_name = "Tavlin Zuzid",
        .identifier = "ai.tavlin.vault.clipboard-probe",
        .version = TAVLIN_VERSION,
        .windows = {{"main", "Tavlin Zuzid", 400, 300, false}},
        .csp = "default-src 'self'",
        .assets = {{"/index.html", {"text/html", "<!doctype html><title>probe</title>"}}},
        .permissions = {},
    };
    return run_and_report(app, config);
}
