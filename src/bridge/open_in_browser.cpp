#include "bridge/open_in_browser.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include "ssh/child_process.hpp"

namespace tavlin::bridge {

void open_in_browser(std::string_view address, const char* program) {
    auto child = ssh::spawn_child(ssh::SpawnOptions{.argv = {program, std::string(address)},
                                                    .in = ssh::Stdio::inherit,
                                                    .out = ssh::Stdio::null,
                                                    .err = ssh::Stdio::null});
    if (!child) return;
    const pid_t pid = child->pid;
    try {
        // Only reaps the opener's child; the mode may end before the browser does.
        std::thread([pid] {
            ::pthread_setname_np(::pthread_self(), "tavlin-open");
            (void)process::wait(pid);
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the reaper: the child is left for the end of the process to collect.
    }
}

}  // namespace tavlin::bridge
