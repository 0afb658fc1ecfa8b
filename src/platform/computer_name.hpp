// The name the person gave this computer, as the system keeps it. These readers answer the raw
// values; shortening and cleaning them for display is the caller's business.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin::platform {

// Where systemd-hostnamed keeps the "pretty" host name that desktop settings let a person edit.
inline constexpr std::string_view machine_info_path = "/etc/machine-info";

// PRETTY_HOSTNAME from the machine-info file. None when the file cannot be read, does not set
// the key, or its value is not valid UTF-8.
std::optional<std::string> pretty_hostname(const std::filesystem::path& machine_info = machine_info_path);

// The value of `key` in the content of an environment-style file: KEY=VALUE lines, "#" and ";"
// comment lines, values unquoted, in double quotes (backslash escapes) or in single quotes
// (taken literally), as the shell reads them. The last assignment wins.
std::optional<std::string> env_file_value(std::string_view content, std::string_view key);

// The kernel's host name (which may carry a domain), as the bytes the kernel holds: they need not
// be UTF-8.
std::string host_name();

}  // namespace tavlin::platform
