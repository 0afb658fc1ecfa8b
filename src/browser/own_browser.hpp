// The application's own agent browser: a browser profile of ours that agents may drive, which
// ends whenever the vault locks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_channel/channel.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/key_store.hpp"
#include "platform/shell.hpp"

namespace tavlin::browser {

// Starts the browser (stateless).
struct BrowserLauncher {};
// Reads and writes the sealed record "agent-browser-own.vault" (stateless).
struct OwnBrowserStore {};

// Managed state of the own agent browser; starts with no browser running.
struct OwnBrowser {
    BrowserLauncher launcher;
    OwnBrowserStore store;
};

inline constexpr std::string_view own_browser_record_file = "agent-browser-own.vault";

struct BrowserDirs {
    std::filesystem::path data;     // the application data directory
    std::filesystem::path profile;  // <data>/agent-browser/profile
};
Result<BrowserDirs> agent_browser_profile_dir(const platform::App& app);

// Ends the running own browser, if any. With `in_background` the wait for it to end runs on a
// thread of its own ("tavlin-agent-browser-end"); otherwise in place (the exit sequence).
void end_own_browser(platform::App& app, bool in_background);

// "vault-lock" listener: ends the browser, waiting in place only when the reason is "quit".
void own_browser_on_lock(platform::App& app, const std::string& payload_json);

// Ends the browser each time the unlock window closes. Blocks until the watch closes: give it a
// thread of its own.
void watch_channel_for_own_browser(platform::App app, agent_channel::UnlockReceiver unlock);

// ---- the agent browser's address ------------------------------------------------------------

namespace browser_texts {
inline constexpr std::string_view code_not_loopback = "cdp_url_not_loopback";
inline constexpr std::string_view not_loopback =
    "The agent browser's address is plain http on this computer (127.0.0.1, localhost or [::1]) with its "
    "port and "
    "nothing else, like http://localhost:9222.";
inline constexpr std::string_view code_unreadable = "agent_browser_unreadable";
inline constexpr std::string_view unreadable =
    "The agent browser saved in Tavlin Zuzid could not be read, so nothing was asked or typed. In Tavlin "
    "Zuzid, "
    "open Settings \u2192 Security \u2192 Agent tools, then save the agent browser again or clear it.";
inline constexpr std::string_view own_off_marker = "agent-browser-own.off";
}  // namespace browser_texts

// Each sealed address file holds at most this many bytes.
inline constexpr std::size_t kKeptFileMaxBytes = 4096;

// "http://{host}:{port}" with host 127.0.0.1, localhost or [::1] and a decimal port 1 to 65535
// without leading zeros; one trailing "/" is dropped. Anything else is cdp_url_not_loopback.
Result<std::string> check_devtools_address(std::string_view text);

// Reads one sealed {"v":1,"address":...} file: none when it does not exist; agent_browser_unreadable
// for every other fault (the data key's too).
using DataKeySource = std::function<CommandResult<std::optional<SecretBytes>>()>;
Result<std::optional<std::string>> read_kept_address(const std::filesystem::path& path,
                                                     std::string_view context, const DataKeySource& key);
DataKeySource data_key_from(platform::KeyStore& keys);

// agent-browser.vault in `dir`.
Result<std::optional<std::string>> read_saved_agent_browser(const std::filesystem::path& dir,
                                                            const DataKeySource& key);
// True when agent-browser-unconfirmed.vault holds exactly `address`, or exists but cannot be read.
bool is_agent_browser_unconfirmed(const std::filesystem::path& dir, std::string_view address,
                                  const DataKeySource& key);

// Checks the address, seals {"v":1,"address":...} and replaces the file; nothing is written on a
// failure, whose text is the error.
CommandResult<void> write_agent_browser_address(const std::filesystem::path& path, std::string_view context,
                                                ByteView data_key, std::string_view address);

// False when there is no data directory or agent-browser-own.off in it is a regular file (not
// followed when it is a link); true otherwise, also when it cannot be examined.
bool own_browser_allowed();
bool own_browser_allowed_in(const std::optional<std::filesystem::path>& dir);

// What the view reads besides the application: where the files lie and how the data key is had.
struct ViewSources {
    std::optional<std::filesystem::path> data_dir;
    DataKeySource key;
};
ViewSources view_sources();

// The settings answer. The own browser and the DevTools probe are not in this build, so neither
// "browser_answers" nor "own" is ever present.
OrderedJson read_agent_tools_view(platform::App& app, bool on);
OrderedJson read_agent_tools_view(platform::App& app, bool on, const ViewSources& sources);

}  // namespace tavlin::browser
