// The guard every test binary runs before its first test (test_guard.cpp registers it as a gtest
// Environment): HOME, the XDG folders and TMPDIR move to a run folder of the process's own under the
// build tree, so code under test that writes or deletes "in the home" reaches only that folder.
// A process started with HOME unset, empty, "/" or the passwd home stops before any test: whoever
// started it has not given it a throw-away home (scripts/test and the CTest entries do).
//
// Inside tests/e2e/ssh/fixture the command runs as a login user whose passwd home is a tmpfs of the
// fixture's own mount namespace; there HOME and TMPDIR stay as the fixture gave them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavlin::test_support {

// Why a test process may not run with `home` as its HOME; none when it may. `throwaway` says the
// passwd home is a fixture's own (see fixture_home()).
std::optional<std::string> home_refusal(std::string_view home, bool throwaway);

// The inode of /proc/self/ns/<kind> ("mnt", "net"); none when it cannot be read.
std::optional<ino_t> namespace_inode(const char* kind);

// Whether this process is in another namespace of `kind` than the one whose inode `recorded` (a
// decimal number taken before unshare) names. Not a number, or the same namespace: false.
bool left_namespace(const char* kind, std::string_view recorded);

// Whether `home` is the throw-away home of tests/e2e/ssh/fixture: this process has left the mount
// namespace the fixture recorded in TAVLIN_TEST_OUTER_MNT_NS, and `home` is on a tmpfs.
bool fixture_home(const char* home);

}  // namespace tavlin::test_support
