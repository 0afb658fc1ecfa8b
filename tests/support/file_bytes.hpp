// A whole file read or written in one call, byte for byte, for tests that look at what the code
// under test left on disk or put there what it will find.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tavlin::test_support {

// "" when there is no such file or it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tavlin::test_support
