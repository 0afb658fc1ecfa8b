#include "platform/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.hpp"

namespace tavlin::platform {
namespace {

namespace fs = std::filesystem;

const std::string kProgram =
    "\x7f"
    "ELF new program";

// The installed program is executable after every update, whatever umask the app was started
// with, and nothing but the program is left in its folder.
TEST(ExecutableInstaller, TheProgramIsExecutableWhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
        test_support::TempDir dir("tavlin-installer-");
        const fs::path target = dir.path() / "tavlin-vault";
        {
            std::ofstream(target) << "\x7f"
                                     "ELF old";
        }

        const mode_t old_umask = ::umask(mask);
        auto installed = ExecutableInstaller(target).install(byte_view(kProgram));
        ::umask(old_umask);
        ASSERT_TRUE(installed) << installed.error().message;

        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kProgram);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

// When the installed program could not be found, that failure is what every install answers.
TEST(ExecutableInstaller, KeepsTheFailureOfFindingTheProgram) {
    const Failure not_found = failure(kInstallFailed, "the installed program could not be found");
    ExecutableInstaller installer{std::unexpected(not_found)};
    for (const std::string& update : {kProgram, std::string("!<arch>\ndebian-binary")}) {
        auto installed = installer.install(byte_view(update));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), not_found);
    }
}

}  // namespace
}  // namespace tavlin::platform
