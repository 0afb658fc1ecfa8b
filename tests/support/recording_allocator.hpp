// An allocator that notes, for every block given back to it, whether the block held only zeros at
// that moment: the tests of wiping memory put it under WipingAllocator and watch what a growing
// secret hands back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace tavlin::test_support {

struct GivenBack {
    std::size_t size;
    bool zeroed;
};

// The blocks given back since the last clear, in order.
inline std::vector<GivenBack>& given_back() {
    static std::vector<GivenBack> blocks;
    return blocks;
}

template <class T>
struct RecordingAllocator {
    using value_type = T;

    RecordingAllocator() = default;
    template <class U>
    RecordingAllocator(const RecordingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }

    void deallocate(T* block, std::size_t count) noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(block);
        const std::size_t size = count * sizeof(T);
        given_back().push_back(
            {size, std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })});
        std::allocator<T>().deallocate(block, count);
    }

    template <class U>
    friend bool operator==(const RecordingAllocator&, const RecordingAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace tavlin::test_support
