// The process-wide table of child process groups that the command modes start.
//
// Every program a command mode runs is started as the leader of a new process group and recorded
// here, so that the signal handler of the command modes (bridge/modes) can end the whole group
// when the process is told to stop: a killed bridge never leaves an ssh or a remote script of
// its own running. The slots are lock-free atomics, so the handler reads and empties them safely
// at any moment.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavlin::ssh_run {

class ChildGroups {
public:
    static constexpr std::size_t slot_count = 64;

    // Records `group` (a process-group id, greater than 0) in the first free slot and answers the
    // slot; none when every slot is taken (the program then runs unrecorded).
    std::optional<std::size_t> register_group(pid_t group);

    // Frees `slot`, but only while it still holds `group`: a slot that the signal handler has
    // already emptied, and that another run may have taken since, is left alone.
    void clear(std::size_t slot, pid_t group);

    // The signal handler's sweep: empties every slot with one atomic exchange each, sends SIGKILL
    // to each group found and waits for its leader. Async-signal-safe.
    void end_all();

    // The group held by `slot` (0 when free).
    pid_t at(std::size_t slot) const;

private:
    std::array<std::atomic<std::int32_t>, slot_count> slots_{};
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the signal handler needs lock-free slots");

// The process's one table. It has no destructor to run, so a signal at exit still finds it.
ChildGroups& child_groups();

// Holds one slot of child_groups() for a running child and frees it when dropped (after the
// child was reaped). A child that found no free slot holds nothing.
class ChildGroupSlot {
public:
    explicit ChildGroupSlot(pid_t group);
    ChildGroupSlot(ChildGroupSlot&& other) noexcept;
    ChildGroupSlot& operator=(ChildGroupSlot&&) = delete;
    ChildGroupSlot(const ChildGroupSlot&) = delete;
    ~ChildGroupSlot();

    bool recorded() const { return slot_.has_value(); }
    // Frees the slot now. A child's slot must be freed before the child is reaped: once reaped,
    // its pid (and group id) may be reused, and the signal handler would kill a stranger's group.
    void release();

private:
    pid_t group_;
    std::optional<std::size_t> slot_;
};

}  // namespace tavlin::ssh_run
