#include "ssh/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "ssh/child_process.hpp"

namespace tavlin::ssh {

namespace {

std::unexpected<PtyError> os_error(int error) { return std::unexpected(PtyError{io_error_from_errno(error), {}}); }

// The program's path: a bare name is looked up on this process's PATH now, so that nothing but
// system calls happens between fork and exec.
std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view entries = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = entries.find(':');
        std::string dir(entries.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        entries.remove_prefix(colon + 1);
    }
    return program;  // execve reports it missing
}

PtyResult spawn(const std::vector<std::string>& words, std::uint16_t columns, std::uint16_t rows,
                std::vector<std::string> env_texts, const std::optional<std::string>& working_dir) {
    if (words.empty()) return std::unexpected(PtyError{io_error_from_errno(EINVAL), std::string(texts::no_program)});

    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    int master_fd = -1;
    int slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) return os_error(errno);
    sys::Fd master(master_fd);
    sys::Fd slave(slave_fd);
    if (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC) != 0)
        return os_error(errno);
    const long limit = open_descriptor_limit(::sysconf(_SC_OPEN_MAX));

    // Everything the child needs is built before the fork.
    const std::string program = resolve_program(words.front());
    std::vector<std::string> argv_texts = words;
    std::vector<char*> argv;
    for (std::string& word : argv_texts) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
    sys::Fd report_read(report[0]);
    sys::Fd report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return os_error(errno);
    if (pid == 0) {
        const auto fail = [&](int error) {
            (void)!::write(report_write.get(), &error, sizeof error);
            ::_exit(127);
        };
        if (::setsid() < 0) fail(errno);
        for (int stream = 0; stream < 3; ++stream)
            if (::dup2(slave.get(), stream) < 0) fail(errno);
        if (::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) fail(errno);
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (long fd = 3; fd < limit; ++fd) {
                const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
                if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
            }
        }
        if (working_dir && ::chdir(working_dir->c_str()) != 0) fail(errno);
        ::execve(program.c_str(), argv.data(), envp.data());
        fail(errno);
    }
    // The parent's copies of the slave and of the report's write end go now.
    slave = sys::Fd();
    report_write = sys::Fd();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return os_error(error);
    }
    return PtyChild(pid, std::move(master));
}

}  // namespace

long open_descriptor_limit(long reported) {
    if (reported <= 0) return 65536;
    return reported > 1048576 ? 1048576 : reported;
}

sys::IoResult<sys::Fd> PtyChild::clone_master() const {
    const int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return sys::last_error();
    return sys::Fd(fd);
}

PtyResult PtySpawner::spawn_in_pty(const std::vector<std::string>& words, std::uint16_t columns, std::uint16_t rows) {
    return spawn(words, columns, rows,
                 environment_with({{"TERM", "xterm-256color"}, {"SSH_AUTH_SOCK", std::nullopt},
                                   {"SSH_AGENT_PID", std::nullopt}}),
                 std::nullopt);
}

PtyResult PtySpawner::spawn_shell_in_pty(const std::vector<std::string>& words, std::uint16_t columns,
                                         std::uint16_t rows,
                                         const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::string& working_dir) {
    std::vector<std::string> texts;
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    return spawn(words, columns, rows, std::move(texts), working_dir);
}

}  // namespace tavlin::ssh
