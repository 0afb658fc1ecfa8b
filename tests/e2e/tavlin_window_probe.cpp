// The real application over a GTK shell it keeps, for the window tests (tests/e2e/window_probe):
// the same start-up, page and commands as tavlin-vault, plus a look into the page. It reads
// standard input, one request a line, and answers each on standard output:
//   eval <body>   runs <body> as the body of an async function in the main window's page:
//                 "eval-result <json>" or "eval-failed <why>"
//   shot <png>    a screenshot of the whole display (ImageMagick's import): "shot-done" or
//                 "shot-failed <status>"
//   window <op>   "hide" or "show_inactive" of the main window, as the application asks them:
//                 "window-done" once queued on the main loop, or "window-failed <why>"
//   quit          asks the application to exit
// and ends with "exit <code>" once the application has.
#include <glib.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app_base/window.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "probe.hpp"

using namespace tavlin;
using probe::say;

namespace {

void serve_requests(std::shared_ptr<platform::gtk::GtkShell> shell) {
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("eval ")) {
            auto got = shell->run_page_script_for_test("main", line.substr(5));
            say(got ? "eval-result " + *got : "eval-failed " + got.error().text);
        } else if (line.starts_with("shot ")) {
            const char* display = std::getenv("DISPLAY");
            std::string path = line.substr(5);
            const char* shot[] = {"import",     "-display", display ? display : ":0", "-window", "root",
                                  path.c_str(), nullptr};
            gint status = 0;
            GError* error = nullptr;
            const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(shot), nullptr, G_SPAWN_SEARCH_PATH,
                                          nullptr, nullptr, nullptr, nullptr, &status, &error);
            if (!ran) {
                say(std::string("shot-failed ") + (error ? error->message : "import did not start"));
                g_clear_error(&error);
            } else {
                say(status == 0 ? "shot-done" : "shot-failed status " + std::to_string(status));
            }
        } else if (line.starts_with("window ")) {
            const std::string op = line.substr(7);
            platform::ShellResult done = std::unexpected(ShellError{"no such window operation: " + op});
            if (op == "hide") done = shell->hide(app_base::main_window);
            if (op == "show_inactive") done = shell->show_inactive(app_base::main_window);
            say(done ? "window-done" : "window-failed " + done.error().text);
        } else if (line == "quit") {
            (void)shell->request_exit(0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto shell = std::make_shared<platform::gtk::GtkShell>(std::vector<std::string>(argv, argv + argc));
    std::thread(serve_requests, shell).detach();
    const int code = app::run_app(shell);
    say("exit " + std::to_string(code));
    std::_Exit(code);
}
