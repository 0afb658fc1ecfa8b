// Putting a verified update in the place of the installed program. The new executable is written
// beside the old one and renamed over it, so the installed program is always either the old file
// or the whole new one; the running process keeps its own copy until it restarts.
#pragma once

#include <filesystem>
#include <memory>

#include "core/bytes.hpp"
#include "core/failure.hpp"

namespace tavlin::platform {

// Failure code of every installer failure; the message is a sentence for the person.
inline constexpr std::string_view kInstallFailed = "install_failed";

class Installer {
public:
    virtual ~Installer() = default;
    // Replaces the installed program with `executable`. On failure the installed one is untouched.
    virtual Result<void> install(ByteView executable) = 0;
};

// Installs over one executable file, keeping it executable (0755) throughout. Made from a failed
// search for that file, it keeps the failure and answers every install with it.
class ExecutableInstaller final : public Installer {
public:
    explicit ExecutableInstaller(Result<std::filesystem::path> target) : target_(std::move(target)) {}
    Result<void> install(ByteView executable) override;

private:
    Result<std::filesystem::path> target_;
};

// The file of the running executable (links resolved), or a failure when the system hides it.
Result<std::filesystem::path> running_executable();

// Installs over the running executable. Test-hook builds install over the file named by
// TAVLIN_TEST_INSTALL_PATH instead when it is set, so a test never replaces the program it runs.
std::shared_ptr<Installer> make_default_installer();

}  // namespace tavlin::platform
