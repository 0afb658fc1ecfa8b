#include "platform/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/sys.hpp"

namespace tavlin::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t executable_mode = 0755;
constexpr std::string_view elf_magic = "\x7f" "ELF";

Failure install_failure(std::string message) { return failure_with_message(kInstallFailed, std::move(message)); }

Failure io_failure(const fs::path& target, const IoError& error) {
    return install_failure("the update could not be written to " + target.string() + ": " + io_error_text(error));
}

}  // namespace

Result<void> ExecutableInstaller::install(ByteView executable) {
    if (target_.empty()) return std::unexpected(install_failure("the installed program could not be found"));
    // A signed file that is not a program (a package, a manifest) would leave nothing that starts.
    if (!text_view(executable).starts_with(elf_magic))
        return std::unexpected(install_failure("the update is not a Linux program, so nothing was installed"));

    const Bytes random = TRY(random_bytes(8));
    fs::path temp = target_;
    temp += "." + hex_encode(random) + ".tmp";

    // Created exclusively, so nobody else's file is ever written through; executable from the
    // first byte, whatever the umask, so the rename never puts a file in place that cannot run.
    auto fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL, executable_mode);
    if (!fd) return std::unexpected(io_failure(target_, fd.error()));
    auto written = [&]() -> sys::IoResult<void> {
        if (::fchmod(fd->get(), executable_mode) != 0) return sys::last_error();
        TRY(sys::write_all(fd->get(), text_view(executable)));
        TRY(sys::fsync(fd->get()));
        TRY(fd->close());
        return sys::rename(temp, target_);
    }();
    if (!written) {
        (void)sys::unlink(temp);
        return std::unexpected(io_failure(target_, written.error()));
    }
    // The rename is done; a failed sync of the directory only makes it less durable.
    if (auto dir = sys::open(target_.parent_path().empty() ? fs::path(".") : target_.parent_path(),
                             O_RDONLY | O_DIRECTORY))
        (void)sys::fsync(dir->get());
    return {};
}

Result<fs::path> running_executable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::unexpected(install_failure("the installed program could not be found"));
    return path;
}

std::shared_ptr<Installer> make_default_installer() {
#ifdef TAVLIN_TEST_HOOKS
    if (const char* path = std::getenv("TAVLIN_TEST_INSTALL_PATH"); path != nullptr && *path != '\0')
        return std::make_shared<ExecutableInstaller>(path);
#endif
    auto path = running_executable();
    return std::make_shared<ExecutableInstaller>(path ? *path : fs::path());
}

}  // namespace tavlin::platform
