// Tells whether someone holds a flock on a file, as another process would find out: through an
// open of its own and a lock attempt that does not wait.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/key_store.hpp"

namespace tavlin::test_support {

inline bool file_lock_held(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// A memory key store that notes, at every call, whether a lock file was held at that moment:
// "read held", "store free", ...
class LockWatchingKeyStore final : public platform::KeyStore {
public:
    explicit LockWatchingKeyStore(std::filesystem::path lock_file) : lock_file_(std::move(lock_file)) {}

    platform::KeyRead read(std::string_view service, std::string_view account) override {
        note("read");
        return keys_.read(service, account);
    }
    platform::KeyStoreResult<void> store(std::string_view service, std::string_view account,
                                         ByteView bytes) override {
        note("store");
        return keys_.store(service, account, bytes);
    }
    platform::KeyStoreResult<void> remove(std::string_view service, std::string_view account) override {
        note("remove");
        return keys_.remove(service, account);
    }

    std::vector<std::string> calls;

private:
    void note(const std::string& call) {
        calls.push_back(call + (file_lock_held(lock_file_) ? " held" : " free"));
    }
    std::filesystem::path lock_file_;
    platform::MemoryKeyStore keys_;
};

}  // namespace tavlin::test_support
