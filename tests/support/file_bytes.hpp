// A whole file read or written in one call, byte for byte, for tests that look at what the code
// under test left on disk or put there what it will find.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavlin::test_support {

// What could be read: "" when there is no such file. A read that fails part way gives what came
// before it — a /proc file of a process that ended between the open and the read fails with ESRCH,
// which a stream would throw out of the test.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tavlin::test_support
