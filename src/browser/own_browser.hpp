// The application's own agent browser: a browser profile of ours that agents may drive, which
// ends whenever the vault locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_channel/channel.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "platform/key_store.hpp"
#include "platform/shell.hpp"

namespace tavlin::browser {

// The browsers the own agent browser may be, in the order they are searched.
enum class BrowserKind : std::uint8_t { chrome, edge, chromium };
// "chrome", "edge", "chromium".
std::string_view browser_kind_word(BrowserKind kind);
// "Google Chrome", "Microsoft Edge", "Chromium".
std::string_view browser_display_name(BrowserKind kind);

// One started browser process, the leader of a process group of its own. Dropping it neither
// signals nor waits.
class BrowserChild {
public:
    virtual ~BrowserChild() = default;
    // True only while the process has not exited (asked without waiting); a failed query counts
    // as exited.
    virtual bool running() = 0;
    // SIGTERM to the child's process group while it runs.
    virtual void stop() = 0;
    // Waits up to 3 s for the exit, then SIGKILLs the group and the child; reaps it.
    virtual void finish() = 0;
    // "exit code {n}", "signal {n}" or "ended"; none while it runs or when unknown.
    virtual std::optional<std::string> exit_text() = 0;
};

struct FoundBrowser {
    BrowserKind kind;
    std::filesystem::path program;
};

// Runs browsers, probes DevTools addresses and finds the browsers of this computer.
class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    virtual sys::IoResult<std::unique_ptr<BrowserChild>> run_detached(
        const std::filesystem::path& program, const std::vector<std::string>& arguments) = 0;
    // True when the address's target list can be fetched within 3 s.
    virtual bool probe_devtools(std::string_view address) = 0;
    virtual std::optional<FoundBrowser> find_chromium_browsers() = 0;
};

// The launcher of this system. `root` prefixes every searched program path.
class SystemBrowserLauncher : public BrowserLauncher {
public:
    explicit SystemBrowserLauncher(std::filesystem::path root = "/") : root_(std::move(root)) {}
    // The program with the arguments (no shell), standard streams on /dev/null, no other
    // descriptor of this process, leading a new process group; the environment and working
    // directory stay this process's.
    sys::IoResult<std::unique_ptr<BrowserChild>> run_detached(
        const std::filesystem::path& program, const std::vector<std::string>& arguments) override;
    bool probe_devtools(std::string_view address) override;
    // The first regular file (links followed) among each kind's known paths, kinds in order.
    std::optional<FoundBrowser> find_chromium_browsers() override;

private:
    std::filesystem::path root_;
};

// Keeps "agent-browser-own.vault" in step with the running browser.
class OwnBrowserStore {
public:
    virtual ~OwnBrowserStore() = default;
    // With an address writes the sealed record; without one removes it (a missing file is fine).
    virtual CommandResult<void> store(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& address) = 0;
};

// The sealed record under the data key, written under lock_vault_files.
class SealedOwnBrowserStore : public OwnBrowserStore {
public:
    CommandResult<void> store(const std::filesystem::path& data_dir,
                              const std::optional<std::string>& address) override;
};

struct RunningOwnBrowser {
    std::string address;
    std::unique_ptr<BrowserChild> child;
    BrowserKind kind;
};

// Managed state of the own agent browser; starts with no browser running.
struct OwnBrowser {
    std::shared_ptr<BrowserLauncher> launcher = std::make_shared<SystemBrowserLauncher>();
    std::shared_ptr<OwnBrowserStore> store = std::make_shared<SealedOwnBrowserStore>();
    std::mutex mutex;
    std::optional<RunningOwnBrowser> running;  // under `mutex`
    // Moved on by every end request; a start in progress gives up when it changes.
    std::atomic<std::uint64_t> generation{0};
};

namespace own_texts {
inline constexpr std::string_view code_did_not_start = "agent_browser_did_not_start";
inline constexpr std::string_view no_folder = "Tavlin Zuzid couldn't find its own folder.";
inline constexpr std::string_view ended_while_starting =
    "Tavlin Zuzid was locked, or Agent tools went off, while the agent browser started. Press Start again.";
inline constexpr std::string_view code_failed = "agent_browser_failed";
inline constexpr std::string_view code_own_off = "agent_browser_own_off";
inline constexpr std::string_view own_off = "Tavlin's own agent browser is turned off on this computer.";
inline constexpr std::string_view code_tools_off = "agent_tools_off";
inline constexpr std::string_view tools_off = "Turn on Agent tools first, then start the agent browser.";
inline constexpr std::string_view code_unlock_first = "unlock_first";
inline constexpr std::string_view unlock_first = "Unlock Tavlin Zuzid first, then start the agent browser.";
inline constexpr std::string_view code_saved_by_hand = "agent_browser_saved_by_hand";
inline constexpr std::string_view saved_by_hand =
    "An agent browser's address is saved under Advanced, and agents use that one. Clear it to use Tavlin's "
    "own.";
inline constexpr std::string_view code_not_found = "agent_browser_not_found";
inline constexpr std::string_view no_key = "This computer could not keep a key for the agent browser.";
}  // namespace own_texts

inline constexpr std::string_view own_browser_record_file = "agent-browser-own.vault";

struct BrowserDirs {
    std::filesystem::path data;     // the application data directory
    std::filesystem::path profile;  // <data>/agent-browser/profile
};
Result<BrowserDirs> agent_browser_profile_dir(const platform::App& app);

// Starts the own browser, or answers the address of the one running.
Result<std::string> start_own_browser(platform::App& app, bool agent_tools_live);

// With the lock held: forgets a recorded browser that has exited, its record file and its child.
void reap_own_browser(OwnBrowser& own, const std::filesystem::path& data_dir);

// The running browser's address and kind, after reaping one that has exited.
std::optional<std::pair<std::string, BrowserKind>> own_browser_address(OwnBrowser& own,
                                                                       const std::filesystem::path& data_dir);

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
