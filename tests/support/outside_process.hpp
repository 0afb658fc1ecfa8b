// A process of this user that this process did not start, as another program of the person's
// session is: the command runs as the grandchild of a child that has ended, and it begins only
// once the kernel has given it another parent (init, or the nearest subreaper above us). It can
// read the environments of our children in /proc as any process of the user can, but it is
// nobody's child here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tavlin::test_support {

struct OutsideRun {
    std::optional<int> exit_code;  // none when it did not run to an exit
    std::string out;
    std::string err;
};

// Runs `argv` (its first word a path or a name on PATH) with this process's environment under
// /bin/sh, which reports the command's exit code on a descriptor of its own, and waits for both
// output streams to end.
inline OutsideRun run_outside(const std::vector<std::string>& argv) {
    std::vector<std::string> words = {"sh", "-c", "\"$@\"; echo $? >&3", "sh"};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> c_argv;
    for (std::string& word : words) c_argv.push_back(word.data());
    c_argv.push_back(nullptr);

    OutsideRun run;
    int out[2], err[2], status[2], go[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0 ||
        ::pipe2(go, O_CLOEXEC) != 0)
        return run;
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // Not before the child has ended and the kernel has found this process another parent.
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(126);
        if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::dup2(status[1], 3) < 0) ::_exit(126);
        ::execve("/bin/sh", c_argv.data(), environ);
        ::_exit(127);
    }
    for (int fd : {out[1], err[1], status[1], go[0]}) ::close(fd);
    if (child > 0) {
        int ignored = 0;
        ::waitpid(child, &ignored, 0);
        (void)!::write(go[1], "g", 1);
    }
    ::close(go[1]);

    std::string code;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {status[0], POLLIN, 0}};
    std::string* into[3] = {&run.out, &run.err, &code};
    for (int open = 3; open > 0;) {
        if (::poll(fds, 3, -1) < 0) break;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    if (!code.empty()) run.exit_code = std::atoi(code.c_str());
    return run;
}

}  // namespace tavlin::test_support
