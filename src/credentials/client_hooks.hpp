// The bookkeeping at the head of every credential client. It is made empty here and filled and
// read by the credential client, which alone knows what most slots stand for; this file fixes
// only their shapes. Copying the record shares it: every copy refers to the same slots and links.
//
// Values whose type belongs to the credential client are held as std::shared_ptr<void> (or
// <const void>); the owner puts in a std::shared_ptr<X> and takes it out again with
// std::static_pointer_cast<X>.
#pragma once

#include <atomic>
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

// The third slot's content: a link and a text, each optional.
struct LinkAndText {
    std::shared_ptr<void> link;
    std::optional<std::string> text;
};

using SlotA = Slot<std::optional<std::string>>;
// When, on the monotonic clock, the use of the sign-in was last confirmed.
using SlotB = Slot<std::optional<Clock::time_point>>;
using SlotC = Slot<LinkAndText>;
using SlotD = Slot<std::shared_ptr<void>>;
// The one slot without a lock of its own: an atomic shared pointer, shared by the copies.
using SharedValueSlot = std::shared_ptr<std::atomic<std::shared_ptr<void>>>;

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

    SlotA slot_a;
    SlotB use_confirmed_at;
    SlotC slot_c;
    SharedValueSlot shared_value;
    SlotD slot_d;

    // The control of the call being made, and the sign-in the client saw in its first token.
    std::shared_ptr<CallControl> call_control;
    std::shared_ptr<SignInPin> sign_in_pin;
};

SlotA new_slot_a();
SlotB new_slot_b();
SlotC new_slot_c();
SlotD new_slot_d();
ClientHooks new_bridge_slots();

}  // namespace tavlin::credentials
