#include "ssh_run/runners.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace tavlin::ssh_run {

std::optional<std::size_t> ChildGroups::register_group(pid_t group) {
    if (group <= 0) return std::nullopt;
    for (std::size_t i = 0; i < slot_count; ++i) {
        std::int32_t expected = 0;
        if (slots_[i].compare_exchange_strong(expected, group)) return i;
    }
    return std::nullopt;
}

void ChildGroups::clear(std::size_t slot, pid_t group) {
    if (slot >= slot_count) return;
    std::int32_t expected = group;
    slots_[slot].compare_exchange_strong(expected, 0);
}

void ChildGroups::end_all() {
    for (auto& slot : slots_) {
        const std::int32_t group = slot.exchange(0);
        if (group <= 0) continue;
        ::kill(-group, SIGKILL);
        // The leader's status is of no interest; reaping it keeps no zombie behind.
        while (::waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

pid_t ChildGroups::at(std::size_t slot) const {
    return slot < slot_count ? slots_[slot].load() : 0;
}

ChildGroups& child_groups() {
    // Constant-initialised and trivially destructible: there is no moment at which a handler
    // could find it unmade or destroyed.
    static constinit ChildGroups groups;
    return groups;
}

ChildGroupSlot::ChildGroupSlot(pid_t group) : group_(group), slot_(child_groups().register_group(group)) {}

ChildGroupSlot::ChildGroupSlot(ChildGroupSlot&& other) noexcept
    : group_(other.group_), slot_(std::exchange(other.slot_, std::nullopt)) {}

ChildGroupSlot::~ChildGroupSlot() { release(); }

void ChildGroupSlot::release() {
    if (slot_) child_groups().clear(*slot_, group_);
    slot_.reset();
}

}  // namespace tavlin::ssh_run
