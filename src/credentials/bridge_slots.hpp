// The bookkeeping at the head of every credential client. It is made empty here and filled and
// read by the credential client, which alone knows what most slots stand for; this file fixes
// only their shapes. Copying the record shares it: every copy refers to the same slots and links.
//
// Values whose type belongs to the credential client are held as std::shared_ptr<void> (or
// <const void>); the owner puts in a std::shared_ptr<X> and takes it out again with
// std::static_pointer_cast<X>.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"

namespace tavlin::credentials {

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

struct BridgeSlots {
    // The agent-tools mark the client is pinned to and the means to read the current one.
    std::shared_ptr<const void> pinned_mark;
    std::shared_ptr<void> mark_source;

    SlotA slot_a;
    SlotB use_confirmed_at;
    SlotC slot_c;
    SharedValueSlot shared_value;
    SlotD slot_d;

    // The control of the call being made and the pending approval of that call.
    std::shared_ptr<void> call_control;
    std::shared_ptr<void> pending_approval;
};

SlotA new_slot_a();
SlotB new_slot_b();
SlotC new_slot_c();
SlotD new_slot_d();
BridgeSlots new_bridge_slots();

}  // namespace tavlin::credentials
