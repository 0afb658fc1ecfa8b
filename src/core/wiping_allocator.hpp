// Memory for secrets. A container on WipingAllocator leaves no copy of what it held in the memory
// it gives back: each block is wiped before it is freed, when the container is dropped and also
// when it grows and moves its elements to a larger block, whose old one a plain allocator would
// hand back as it was. The secret types (SecretBytes and SecretText in core/crypto.hpp, SecretJson
// in core/json.hpp) keep their contents in such memory.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace tavlin {

// Overwrites with zeros in a way the compiler may not drop.
void wipe_memory(void* data, std::size_t size) noexcept;

// Takes its blocks from `Base` and wipes each before giving it back to `Base`.
template <class T, class Base = std::allocator<T>>
class WipingAllocator {
public:
    using value_type = T;
    using is_always_equal = typename std::allocator_traits<Base>::is_always_equal;

    template <class U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    template <class U, class OtherBase>
    WipingAllocator(const WipingAllocator<U, OtherBase>& other) noexcept : base_(other.base()) {}

    T* allocate(std::size_t count) { return std::allocator_traits<Base>::allocate(base_, count); }

    void deallocate(T* block, std::size_t count) noexcept {
        wipe_memory(block, count * sizeof(T));
        std::allocator_traits<Base>::deallocate(base_, block, count);
    }

    const Base& base() const noexcept { return base_; }

    template <class U, class OtherBase>
    friend bool operator==(const WipingAllocator& a, const WipingAllocator<U, OtherBase>& b) noexcept {
        return a.base() == b.base();
    }

private:
    [[no_unique_address]] Base base_{};
};

// The same with one parameter, for templates that take an allocator template of one (nlohmann's
// basic_json).
template <class T>
using Wiping = WipingAllocator<T>;

}  // namespace tavlin
