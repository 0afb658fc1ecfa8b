// Opening an address or a file with the person's default program: "xdg-open <target>", the
// target as its one argument, without a shell. xdg-open ends once it has handed the target to a
// program, and fails (a non-zero exit) when nothing could take it; so the opener waits a little
// for its answer rather than promise what it does not know.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "platform/shell.hpp"

namespace tavlin::platform {

namespace opener_texts {
inline constexpr std::string_view link_not_opened = "Nothing on this computer could open the link.";
inline constexpr std::string_view file_not_opened = "Nothing on this computer could open the file.";
}  // namespace opener_texts

// How long open() waits for xdg-open's answer. Still running then, it has found a program that
// has not let go yet (a browser started by it, a package installer): the target is handed over.
inline constexpr std::chrono::seconds kOpenerWait{3};

class XdgOpener final : public Opener {
public:
    // `may_wait` answers, on the calling thread, whether that thread may wait for the answer;
    // where it may not (the event loop's thread), open() hands the target over and answers at
    // once. Unset, every thread may wait.
    explicit XdgOpener(Clock& clock = SteadyClock::shared(), std::function<bool()> may_wait = {});

    // Where a failure's details go (the diagnostic log): xdg-open's exit code or the signal that
    // ended it. Never the target, which may be a private file's name or carry a token.
    void set_note(std::function<void(std::string_view)> note);

    // Fails when xdg-open cannot be started, or when it ends within kOpenerWait with a non-zero
    // status (then with the sentence for a link, or for a file when the target is a path). Every
    // child is reaped, also one that ends long after the answer.
    ShellResult open(std::string_view target) override;

private:
    void note(std::string_view line);

    Clock& clock_;
    std::function<bool()> may_wait_;
    std::mutex mutex_;
    std::function<void(std::string_view)> note_;
};

}  // namespace tavlin::platform
