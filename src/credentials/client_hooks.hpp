// The bookkeeping at the head of every credential client: the agent-tools mark it is pinned to,
// the shared values its calls and runs keep, and the control and sign-in pin of the call it
// makes. It is made empty here and filled and read by the credential client and its runs
// (run_budget.hpp). Copying the record shares it: every copy refers to the same slots and links.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "credentials/sign_in_mark.hpp"

namespace tavlin::credentials {

class CallControl;
class SignInPin;

// A value behind a lock of its own, shared by every copy of the handle.
template <class T>
class Slot {
public:
    Slot() : cell_(std::make_shared<Cell>()) {}

    T get() const {
        std::lock_guard g(cell_->mutex);
        return cell_->value;
    }
    void set(T value) {
        std::lock_guard g(cell_->mutex);
        cell_->value = std::move(value);
    }
    // Runs `f` on the value under the lock, for changes that read what they replace.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard g(cell_->mutex);
        return std::forward<F>(f)(cell_->value);
    }

private:
    struct Cell {
        std::mutex mutex;
        T value{};
    };
    std::shared_ptr<Cell> cell_;
};

struct RunApprovalState;

// A value shared by every copy of the hooks without a lock: an atomic shared pointer.
template <class T>
using SharedAtomic = std::shared_ptr<std::atomic<std::shared_ptr<T>>>;

// The agent-tools mark a client compares the current one with: the mark's id, or none when no
// mark was there to pin.
struct PinnedMark {
    std::optional<std::string> id;
    friend bool operator==(const PinnedMark&, const PinnedMark&) = default;
};

// Reads the current agent-tools mark.
using MarkSource = std::function<MarkRead()>;

struct ClientHooks {
    // The agent-tools mark the client is pinned to and the means to read the current one. No pin
    // means the client was made without a mark check.
    std::optional<PinnedMark> pinned_mark;
    std::shared_ptr<const MarkSource> mark_source;

    // What the person was last told to tap for the client's pending approval.
    Slot<std::optional<std::string>> pending_approval_text;
    // When, on the monotonic clock, the use of the sign-in was last confirmed.
    Slot<std::optional<Clock::time_point>> use_confirmed_at;
    // The approvals the client has asked the person for; made on first use.
    Slot<std::shared_ptr<RunApprovalState>> run_approvals;
    // The done flag of the client's newest run scope: true while that scope is open. No holder
    // means the hooks were made without one, and no run scope notes its flag.
    SharedAtomic<std::atomic<bool>> newest_done_flag;
    // The number of the client's approval waits in progress; made on first use.
    Slot<std::shared_ptr<std::atomic<std::size_t>>> approval_waits;

    // The control of the call being made, and the sign-in the client saw in its first token.
    std::shared_ptr<CallControl> call_control;
    std::shared_ptr<SignInPin> sign_in_pin;
};

// Empty hooks with a holder for the done flag.
ClientHooks new_bridge_slots();

}  // namespace tavlin::credentials
