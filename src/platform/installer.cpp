#include "platform/installer.hpp"

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "platform/paths.hpp"

namespace tavlin::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t executable_mode = 0755;
constexpr std::string_view elf_magic =
    "\x7f"
    "ELF";

Failure install_failure(std::string message) {
    return failure_with_message(kInstallFailed, std::move(message));
}

}  // namespace

Result<void> ExecutableInstaller::install(ByteView executable) {
    if (!target_) return std::unexpected(target_.error());
    // A signed file that is not a program (a package, a manifest) would leave nothing that starts.
    if (!text_view(executable).starts_with(elf_magic))
        return std::unexpected(
            install_failure("the update is not a Linux program, so nothing was installed"));

    // Executable from the first byte, whatever the umask, so the rename never puts a file in
    // place that cannot run.
    if (auto written = write_file_atomic(*target_, text_view(executable), executable_mode); !written)
        return std::unexpected(install_failure("the update could not be written to " + target_->string() +
                                               ": " + written.error().text()));
    return {};
}

Result<fs::path> running_executable() {
    auto path = running_program_link();
    if (!path) return std::unexpected(install_failure("the installed program could not be found"));
    return std::move(*path);
}

std::shared_ptr<Installer> make_default_installer() {
#ifdef TAVLIN_TEST_HOOKS
    if (const char* path = std::getenv("TAVLIN_TEST_INSTALL_PATH"); path != nullptr && *path != '\0')
        return std::make_shared<ExecutableInstaller>(path);
#endif
    return std::make_shared<ExecutableInstaller>(running_executable());
}

}  // namespace tavlin::platform
