#include "core/trusted_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace tavlin {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Folders of every kind under one root-owned folder, each with a program "ssh" (or, for
// "noexec", a plain file of that name).
class Folders {
public:
    Folders() {
        folder("good", 0755);
        folder("group_w", 0775);
        folder("other_w", 0757);
        folder("sticky", 01777);
        folder("nobody", 0755, kNobody);
        folder("open_parent", 0777);
        folder("open_parent/bin", 0755);
        folder("link_out", 0755);
        folder("link_in", 0755);
        folder("file_w", 0755);
        folder("file_nobody", 0755);
        folder("noexec", 0755);
        for (const char* at : {"good", "group_w", "other_w", "sticky", "nobody", "open_parent/bin"})
            program(at, 0755);
        program("file_w", 0775);
        program("file_nobody", 0755, kNobody);
        program("noexec", 0644);
        fs::create_symlink("../group_w/ssh", path("link_out/ssh"));
        fs::create_symlink("../good/ssh", path("link_in/ssh"));
        fs::create_symlink("../good", path("open_parent/to_good"));
    }

    std::string path(const std::string& relative) const { return (dir_.path() / relative).string(); }
    // The PATH value of the folders named, in order ("" and "relative" stay as written).
    std::string path_value(const std::vector<std::string>& names) const {
        std::string out;
        for (const std::string& name : names) {
            if (!out.empty() || &name != &names.front()) out += ':';
            out += name.empty() || name == "relative" ? name : path(name);
        }
        return out;
    }
    const fs::path& base() const { return dir_.path(); }

private:
    void folder(const std::string& name, mode_t mode, uid_t owner = 0) {
        const std::string at = path(name);
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << at;
        ASSERT_EQ(::chmod(at.c_str(), mode), 0);
        ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
    }
    void program(const std::string& folder, mode_t mode, uid_t owner = 0) {
        const std::string at = path(folder + "/ssh");
        std::ofstream(at) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(at.c_str(), mode), 0);
        ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
    }

    test_support::ProgramDir dir_{"tavlin-trusted-"};
};

class TrustedProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "gives folders to another user: runs as root, as CI does";
        folders.emplace();
        // The table is about the folders made here; the ones above them must be root's alone.
        std::ofstream(folders->path("probe")) << "";
        ::chmod(folders->path("probe").c_str(), 0755);
        if (!trusted_file(folders->path("probe")))
            GTEST_SKIP() << folders->base() << " lies below a folder that is not root's alone";
    }
    std::optional<Folders> folders;
};

TEST_F(TrustedProgramTest, OnlyRootsOwnFoldersServe) {
    struct stat good {};
    ASSERT_EQ(::stat(folders->path("good/ssh").c_str(), &good), 0);
    struct Case {
        const char* name;
        std::vector<std::string> path;
        std::string found;  // relative to the folders, or empty for none
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {"a root-owned 0755 folder serves", {"good"}, "good/ssh", {}},
        {"a group-writable folder is passed over", {"group_w", "good"}, "good/ssh", {"group_w"}},
        {"an other-writable folder is passed over", {"other_w", "good"}, "good/ssh", {"other_w"}},
        {"a sticky world-writable folder (like /tmp) is passed over",
         {"sticky", "good"},
         "good/ssh",
         {"sticky"}},
        {"a folder another user owns is passed over", {"nobody", "good"}, "good/ssh", {"nobody"}},
        {"a folder below a writable one is passed over",
         {"open_parent/bin", "good"},
         "good/ssh",
         {"open_parent/bin"}},
        {"a link into an untrusted folder is passed over", {"link_out", "good"}, "good/ssh", {"link_out"}},
        {"a link into a trusted folder serves", {"link_in"}, "link_in/ssh", {}},
        {"a group-writable program is passed over", {"file_w", "good"}, "good/ssh", {"file_w"}},
        {"a program another user owns is passed over", {"file_nobody", "good"}, "good/ssh", {"file_nobody"}},
        {"a PATH folder reached through a link in a writable folder is passed over",
         {"open_parent/to_good", "good"},
         "good/ssh",
         {"open_parent/to_good"}},
        {"a file that is no program is not there at all", {"noexec", "good"}, "good/ssh", {}},
        {"empty and relative entries are not looked in", {"", "relative", "good"}, "good/ssh", {}},
        {"nothing left", {"group_w", "nobody", "noexec"}, "", {"group_w", "nobody"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramSearch search = search_trusted_program("ssh", folders->path_value(c.path));
        std::vector<std::string> skipped;
        for (const std::string& name : c.skipped) skipped.push_back(folders->path(name));
        EXPECT_EQ(search.skipped, skipped);
        if (c.found.empty()) {
            EXPECT_EQ(search.found, std::nullopt);
            continue;
        }
        ASSERT_TRUE(search.found);
        EXPECT_EQ(search.found->path, folders->path(c.found));
        // The identity is the file's the path leads to, through a link too.
        EXPECT_EQ(search.found->device, good.st_dev);
        EXPECT_EQ(search.found->inode, good.st_ino);
    }
}

TEST_F(TrustedProgramTest, NothingLeftSaysWhichFoldersWerePassedOver) {
    const auto served = find_trusted_program("ssh", folders->path_value({"group_w", "nobody", "good"}));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, folders->path("good/ssh"));
    const auto untrusted = find_trusted_program("ssh", folders->path_value({"group_w", "nobody", "noexec"}));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().code, "program_not_trusted");
    EXPECT_EQ(untrusted.error().message,
              "ssh was not started: PATH has it only in folders that root does not own or that others may "
              "change (" +
                  folders->path("group_w") + ", " + folders->path("nobody") +
                  "), where any program could have put it. Install ssh in a system folder such as /usr/bin, "
                  "or take those folders off PATH.");

    const auto missing = find_trusted_program("ssh", folders->path_value({"noexec", "relative"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), failure("program_not_found", "ssh was not found on this computer"));
    EXPECT_FALSE(find_trusted_program("../good/ssh", folders->path("good")));
}

// Debian's /bin is a link to usr/bin in "/": the system's own programs serve through it.
TEST(TrustedProgram, TheSystemsOwnProgramsServe) {
    if (!fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "no OpenSSH client";
    const auto found = find_trusted_program("ssh", "/bin");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->path, "/bin/ssh");
    struct stat real {};
    ASSERT_EQ(::stat("/usr/bin/ssh", &real), 0);
    EXPECT_EQ(found->inode, real.st_ino);
    EXPECT_EQ(find_trusted_program("ssh", "/usr/local/bin:/usr/bin")->path, "/usr/bin/ssh");
}

}  // namespace
}  // namespace tavlin
