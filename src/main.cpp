// The process entry of tavlin-vault: a command mode when the arguments name one, else the
// desktop application.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bridge/modes.hpp"
#include "credentials/session.hpp"
#include "platform/desktop_module.hpp"

namespace tavlin {
namespace {

[[noreturn]] void app_main(int argc, char** argv) {
    // A peer that goes away (a browser tab, a pipe to a child, a dropped socket) must come back as
    // a write error rather than end the process. Set before any thread starts.
    std::signal(SIGPIPE, SIG_IGN);
    // The arguments stay bytes: a file name or a wrapped program's argument need not be text.
    const std::vector<std::string> args(argv, argv + argc);
    // Both faces end the process without destroying static objects: a command mode may leave a
    // detached thread behind (a request of the mcp mode still waiting when its agent left), and
    // the desktop face's threads are still running when it ends. Session work is drained first.
    app::end_process(app::run_entry(args, app::EntryFaces{
                                              .run_helper_mode = bridge::run_helper_mode,
                                              .drain_session_work = credentials::drain_session_work,
                                              .run_desktop = [&args]() -> int {
                                                  // The toolkit comes in only now: no command mode loads it.
                                                  auto face = platform::load_desktop_face();
                                                  if (!face) {
                                                      std::fprintf(stderr, "tavlin: %s\n",
                                                                   face.error().c_str());
                                                      return app::start_failed_status;
                                                  }
                                                  app::end_process(app::run_app((*face)->make_shell(args)));
                                              },
                                          }));
}

}  // namespace
}  // namespace tavlin

int main(int argc, char** argv) {
    tavlin::app_main(argc, argv);
}
