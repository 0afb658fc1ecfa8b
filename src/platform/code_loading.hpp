// Variables of a process's environment that make it, or a library it uses, run code from a file
// the variable names, or write the keys of its connections where someone else can read them.
//
// Whoever starts this program chooses its environment. A variable such as OPENSSL_CONF (which
// names providers for OpenSSL to load) or SSLKEYLOGFILE (which has the TLS libraries write every
// session's secrets to a file) would put the keys and passwords this program holds in the hands
// of whoever set it. So the program takes all of them out of its own environment at its start,
// before it holds anything and before any library reads them, and the door refuses a peer that
// was started with one of them.
//
// The dynamic loader's variables are read before the program's first instruction: a library they
// named has run already. Those the program does not take out of its environment but starts itself
// anew without, so that none of that code is left in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::platform {

enum class CodeLoading : std::uint8_t {
    loader,      // read by the dynamic loader before the program runs (LD_PRELOAD)
    library,     // read by a library when it first needs it (OPENSSL_CONF, GIO_EXTRA_MODULES)
    key_writer,  // has a library write secrets of the process to a file (SSLKEYLOGFILE)
};

struct CodeLoadingVariable {
    std::string_view name;
    CodeLoading kind;
};

// Every such variable of the libraries this program links or loads: the dynamic loader, glibc
// (gconv modules, locale data), OpenSSL, libcurl and the TLS libraries, Kerberos and SASL (which
// libcurl's and OpenLDAP's libraries load plugins for), GLib/GIO, GTK, gdk-pixbuf, GStreamer
// (which WebKit plays media with) and the graphics drivers' loaders (EGL, GL, Vulkan, VA-API,
// VDPAU, GBM). A variable of these names with an empty value names nothing and counts as unset.
// The program's own variables (TAVLIN_*) and the sanitizers' (ASAN_OPTIONS, ...) are not here.
extern const std::span<const CodeLoadingVariable> kCodeLoadingVariables;

// The kind of the variable that `entry` ("NAME=value") sets to a value that is not empty, if it
// is one of kCodeLoadingVariables.
std::optional<CodeLoading> code_loading_entry(std::string_view entry);

// `environment` without the entries code_loading_entry() knows.
std::vector<std::string> without_code_loading(std::span<const std::string> environment);

// What the program's start does with such variables in its own environment. Loader variables
// set: the program starts itself anew (the same executable, `args`, the environment without
// every such variable); when that fails, it says why on standard error and ends with
// start_refused_status. Otherwise the other variables are taken out of the environment. Call it
// first, while the process has one thread.
void leave_code_loading_variables(const std::vector<std::string>& args);

// The sentence written when the program could not start itself anew without the loader's
// variables ("{}" is the variable's name).
inline constexpr std::string_view loader_variable_refused =
    "tavlin: {} makes the system load a library of someone else's into this program, which "
    "would then run with the secrets it holds; this program could not start itself without it "
    "and does not start";
inline constexpr int start_refused_status = 126;

}  // namespace tavlin::platform
