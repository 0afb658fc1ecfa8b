/*
 * Words what the agent reads once time is up: a note picked by shell and by how the run ended, or
 * an approval failure that also says what it waited for.
 */
#include "ssh_run/timeouts.hpp"

#include <fmt/format.h>

#include "ssh_run/arguments.hpp"

namespace tavlin::ssh_run {

std::optional<std::string> timeout_note(ShellKind shell, bool stopped, bool input_not_given,
                                        long long seconds) {
    namespace k = texts::timeouts;
    if (shell == ShellKind::posix) {
        // Tested before stopped, so a run whose password was never given isn't reported as
        // possibly still running.
        if (input_not_given) return std::string(k::sudo_not_given);
        if (stopped)
            return fmt::format(fmt::runtime(k::posix_stopped), seconds, texts::arguments::longer_work);
        return std::nullopt;
    }
    if (stopped)
        return fmt::format(fmt::runtime(k::windows_stopped), seconds, texts::arguments::windows_longer_work);
    return std::nullopt;
}

Failure explain_timed_out(Failure failure, const std::optional<std::string>& notice) {
    if (failure.code == texts::timeouts::approval_timed_out && notice)
        failure.message = fmt::format(fmt::runtime(texts::timeouts::waited_for), failure.message, *notice);
    return failure;
}

}  // namespace tavlin::ssh_run
