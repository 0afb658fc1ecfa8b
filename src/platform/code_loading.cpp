#include "platform/code_loading.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/sys.hpp"

extern char** environ;

namespace tavlin::platform {
namespace {

using enum CodeLoading;

// Judged one by one. Left out on purpose: variables that name only data (LOCPATH, FONTCONFIG_FILE,
// GTK_DATA_PREFIX: themes are style sheets), a module by name from the system's own folders
// (GTK_IM_MODULE, GSETTINGS_BACKEND, MESA_LOADER_DRIVER_OVERRIDE), the trust store (libcurl
// here trusts its built-in bundle, not SSL_CERT_FILE), and proxies (TLS is verified end to end).
constexpr std::array kVariables = {
    // The dynamic loader.
    CodeLoadingVariable{"LD_PRELOAD", loader},
    CodeLoadingVariable{"LD_AUDIT", loader},
    CodeLoadingVariable{"LD_LIBRARY_PATH", loader},
    // glibc's character set converters.
    CodeLoadingVariable{"GCONV_PATH", library},
    // OpenSSL: its configuration names engines and providers, the others their folders.
    CodeLoadingVariable{"OPENSSL_CONF", library},
    CodeLoadingVariable{"OPENSSL_CONF_INCLUDE", library},
    CodeLoadingVariable{"OPENSSL_ENGINES", library},
    CodeLoadingVariable{"OPENSSL_MODULES", library},
    // OpenSSL (as libcurl drives it), GnuTLS (GLib's TLS) and NSS write session keys there.
    CodeLoadingVariable{"SSLKEYLOGFILE", key_writer},
    // Kerberos' configuration names plugin folders, GSSAPI's mechanism file libraries; SASL
    // (through OpenLDAP, which libcurl links) loads its plugins from SASL_PATH.
    CodeLoadingVariable{"KRB5_CONFIG", library},
    CodeLoadingVariable{"GSS_MECH_CONFIG", library},
    CodeLoadingVariable{"SASL_PATH", library},
    // GLib's GIO modules.
    CodeLoadingVariable{"GIO_MODULE_DIR", library},
    CodeLoadingVariable{"GIO_EXTRA_MODULES", library},
    // GTK's modules and input methods (GTK_MODULES also takes a library's path).
    CodeLoadingVariable{"GTK_PATH", library},
    CodeLoadingVariable{"GTK_EXE_PREFIX", library},
    CodeLoadingVariable{"GTK_IM_MODULE_FILE", library},
    CodeLoadingVariable{"GTK_MODULES", library},
    CodeLoadingVariable{"GTK3_MODULES", library},
    // gdk-pixbuf's image loaders.
    CodeLoadingVariable{"GDK_PIXBUF_MODULE_FILE", library},
    CodeLoadingVariable{"GDK_PIXBUF_MODULEDIR", library},
    // GStreamer's plugins and the registry that lists their files.
    CodeLoadingVariable{"GST_PLUGIN_PATH", library},
    CodeLoadingVariable{"GST_PLUGIN_PATH_1_0", library},
    CodeLoadingVariable{"GST_PLUGIN_SYSTEM_PATH", library},
    CodeLoadingVariable{"GST_PLUGIN_SYSTEM_PATH_1_0", library},
    CodeLoadingVariable{"GST_PLUGIN_SCANNER", library},
    CodeLoadingVariable{"GST_PLUGIN_SCANNER_1_0", library},
    CodeLoadingVariable{"GST_REGISTRY", library},
    CodeLoadingVariable{"GST_REGISTRY_1_0", library},
    // The graphics drivers' loaders.
    CodeLoadingVariable{"LIBGL_DRIVERS_PATH", library},
    CodeLoadingVariable{"__EGL_VENDOR_LIBRARY_DIRS", library},
    CodeLoadingVariable{"__EGL_VENDOR_LIBRARY_FILENAMES", library},
    CodeLoadingVariable{"VK_ICD_FILENAMES", library},
    CodeLoadingVariable{"VK_DRIVER_FILES", library},
    CodeLoadingVariable{"VK_ADD_DRIVER_FILES", library},
    CodeLoadingVariable{"VK_LAYER_PATH", library},
    CodeLoadingVariable{"VK_ADD_LAYER_PATH", library},
    CodeLoadingVariable{"LIBVA_DRIVERS_PATH", library},
    CodeLoadingVariable{"VDPAU_DRIVER_PATH", library},
    CodeLoadingVariable{"GBM_BACKENDS_PATH", library},
    // WebKit: an inspector server opens the page to whoever connects; the others name the web
    // process's programs and an injected bundle in the builds that read them.
    CodeLoadingVariable{"WEBKIT_INSPECTOR_SERVER", key_writer},
    CodeLoadingVariable{"WEBKIT_INSPECTOR_HTTP_SERVER", key_writer},
    CodeLoadingVariable{"WEBKIT_EXEC_PATH", library},
    CodeLoadingVariable{"WEBKIT_INJECTED_BUNDLE_PATH", library},
};

std::vector<std::string> own_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

// The executable to start anew: its path, so that the process keeps its name, unless the file
// is gone from there (then the running file itself).
std::filesystem::path own_executable() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty() || path.string().ends_with(" (deleted)")) return "/proc/self/exe";
    return path;
}

}  // namespace

const std::span<const CodeLoadingVariable> kCodeLoadingVariables = kVariables;

std::optional<CodeLoading> code_loading_entry(std::string_view entry) {
    for (const CodeLoadingVariable& variable : kVariables)
        if (entry.size() > variable.name.size() + 1 && entry.starts_with(variable.name) &&
            entry[variable.name.size()] == '=')
            return variable.kind;
    return std::nullopt;
}

std::vector<std::string> without_code_loading(std::span<const std::string> environment) {
    std::vector<std::string> out;
    out.reserve(environment.size());
    for (const std::string& entry : environment)
        if (!code_loading_entry(entry)) out.push_back(entry);
    return out;
}

void leave_code_loading_variables(const std::vector<std::string>& args) {
    const std::vector<std::string> environment = own_environment();
    std::string_view loader_name;
    for (const std::string& entry : environment)
        if (code_loading_entry(entry) == loader) {
            loader_name = std::string_view(entry).substr(0, entry.find('='));
            break;
        }
    if (!loader_name.empty() && !args.empty()) {
        std::vector<std::string> kept = without_code_loading(environment);
        std::vector<std::string> words = args;
        std::vector<char*> argv, envp;
        for (std::string& word : words) argv.push_back(word.data());
        for (std::string& entry : kept) envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        (void)sys::execve(own_executable(), argv.data(), envp.data());
    }
    if (!loader_name.empty()) {
        const std::string line = fmt::format(fmt::runtime(loader_variable_refused), loader_name) + "\n";
        (void)sys::write_all(STDERR_FILENO, line);
        std::_Exit(start_refused_status);
    }
    for (const CodeLoadingVariable& variable : kVariables) ::unsetenv(std::string(variable.name).c_str());
}

}  // namespace tavlin::platform
