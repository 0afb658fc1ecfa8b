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
#include "agent_channel/store.hpp"
#include "browser/devtools_pipe.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "platform/key_store.hpp"
#include "platform/shell.hpp"
#include "ssh_run/browser_calls.hpp"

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
    // `descriptors` are {number in the child, descriptor here}: the DevTools pipe's two ends.
    virtual sys::IoResult<std::unique_ptr<BrowserChild>> run_detached(
        const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::pair<int, int>>& descriptors) = 0;
    // True when the address's target list can be fetched within 3 s.
    virtual bool probe_devtools(std::string_view address) = 0;
    virtual std::optional<FoundBrowser> find_chromium_browsers() = 0;
};

// The launcher of this system. `root` prefixes every searched program path.
class SystemBrowserLauncher : public BrowserLauncher {
public:
    explicit SystemBrowserLauncher(std::filesystem::path root = "/") : root_(std::move(root)) {}
    // The program with the arguments (no shell), standard streams on /dev/null, no other
    // descriptor of this process than `descriptors`, leading a new process group; the
    // environment and working directory stay this process's.
    sys::IoResult<std::unique_ptr<BrowserChild>> run_detached(
        const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::pair<int, int>>& descriptors) override;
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
    // The browser's DevTools pipe and the relay in front of it: its only way in.
    std::unique_ptr<DevToolsPipe> pipe;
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

// The address, and whether the browser was found already running (nothing was started).
struct OwnBrowserStart {
    std::string address;
    bool was_running = false;
};
Result<OwnBrowserStart> start_or_find_own_browser(platform::App& app, bool agent_tools_live);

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
// The same, or the own browser's address, which names the application (own_devtools_address).
Result<std::string> check_agent_browser_address(std::string_view text);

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

// The settings answer.
OrderedJson read_agent_tools_view(platform::App& app, bool on);
OrderedJson read_agent_tools_view(platform::App& app, bool on, const ViewSources& sources);

// ---- choosing the agent browser --------------------------------------------------------------

namespace browser_texts {
inline constexpr std::string_view saved_silent_note =
    "The agent browser address saved in Tavlin Zuzid (Settings \u2192 Security \u2192 Agent tools \u2192 "
    "Advanced) didn't answer, so Tavlin's own agent browser was used. The saved one isn't used again until "
    "the person chooses Keep (or Clear) for it there.";
inline constexpr std::string_view not_marked =
    "tavlin: agent browser: the saved address didn't answer and could not be marked unconfirmed\n";
}  // namespace browser_texts

struct AgentBrowserChoice {
    std::optional<std::string> address;
    std::optional<std::string> note;
    // No address, but the own agent browser may be started to get one.
    bool startable = false;

    friend bool operator==(const AgentBrowserChoice&, const AgentBrowserChoice&) = default;
};

// What the choice may consult. With the own browser not allowed, none of them is used.
struct AddressHooks {
    std::function<Result<std::optional<std::string>>()> own;
    std::function<bool(std::string_view)> probe;
    std::function<bool(std::string_view)> unconfirmed;
    std::function<void(std::string_view)> mark;
};

// A saved address first (probed and, when silent, marked, only while the own browser is allowed),
// then the own browser, then the environment's address; the environment is consulted only when
// nothing is saved.
Result<AgentBrowserChoice> pick_agent_browser_address(const Result<std::optional<std::string>>& saved,
                                                      bool allowed, const AddressHooks& hooks,
                                                      const std::optional<std::string>& environment);

// Writes agent-browser-unconfirmed.vault for `address` under an existing data key; never makes
// a key. A mark that cannot be written is one line on standard error.
void mark_agent_browser_unconfirmed(const std::filesystem::path& dir, std::string_view address,
                                    const DataKeySource& key);

// The application's answer to the door's "agent_browser": {"address", "note"?, "startable"?}.
Result<Json> agent_browser_door_answer(platform::App& app);

// ---- starting the own browser for an agent ---------------------------------------------------

namespace agent_start_texts {
inline constexpr std::string_view code_evidence_missing = "release_evidence_missing";
inline constexpr std::string_view evidence_missing =
    "This agent's Tavlin Zuzid tools are from before an update, so Tavlin Zuzid didn't start its agent "
    "browser. Restart Tavlin Zuzid's tools in the agent (restart the agent, or its tavlin-vault MCP "
    "server), then sign in again.";
inline constexpr std::string_view code_evidence_invalid = "release_evidence_invalid";
inline constexpr std::string_view evidence_invalid =
    "Tavlin Zuzid didn't start its agent browser: the sign-in's release {}. Call sign_in_browser again.";
inline constexpr std::string_view not_one = "it was given is not one";
inline constexpr std::string_view other_use = "is for another use";
inline constexpr std::string_view other_site = "is for another site";
inline constexpr std::string_view no_item_or_tap = "names no item or no tap";
inline constexpr std::string_view no_receipt = "carries no receipt from Corvane";
inline constexpr std::string_view not_just_now = "is not from just now";
inline constexpr std::string_view not_recorded =
    "Tavlin Zuzid couldn't record starting its agent browser, so it didn't start it.";
inline constexpr std::string_view not_connected =
    "This computer isn't connected to the vault, so Tavlin Zuzid didn't start its agent browser.";
inline constexpr std::string_view not_confirmed =
    "This computer isn't connected to the vault, so Tavlin Zuzid couldn't confirm the sign-in with Corvane "
    "and didn't start its agent browser.";
inline constexpr std::string_view code_unreachable = "cvn_unreachable";
inline constexpr std::string_view unreachable =
    "Corvane didn't answer the start's check ({}), so Tavlin Zuzid didn't start its agent browser.";
inline constexpr std::string_view refused_status = "Corvane refused the start's check ({})";
inline constexpr std::string_view did_not_start_tail = " Tavlin Zuzid didn't start its agent browser.";
inline constexpr std::string_view outcome_not_recorded =
    "tavlin: agent browser: the outcome of an agent's start could not be recorded\n";
inline constexpr std::string_view asked = "agent_browser_start_asked";
inline constexpr std::string_view refused = "agent_browser_start_refused";
inline constexpr std::string_view running = "agent_browser_start_running";
inline constexpr std::string_view started = "agent_browser_started";
inline constexpr std::string_view reason = "agent_sign_in";
inline constexpr std::string_view redeem_path = "/vault/desktop/agent-browser/redeem";
}  // namespace agent_start_texts

// The evidence's six members as an object (each once, no others) or as an array in their order;
// none when it is not one.
std::optional<ssh_run::StartEvidence> read_released(const Json& evidence);

// The activity entry of an agent's start ask.
agent_channel::Activity make_agent_browser_activity(std::string_view host, std::uint64_t at,
                                                    std::string_view outcome, std::string_view reason);

// Where the redeem call goes and how it is signed; none of origin or signer means not connected.
struct RedeemEnv {
    std::optional<std::string> server_origin;
    std::shared_ptr<const credentials::RequestSigner> signer;
    std::shared_ptr<credentials::BlockingHttp> http;
    // This computer's: state.json's origin and device signer, a new BlockingHttp.
    static RedeemEnv real();
};
// Has Corvane redeem the evidence's receipt for the host (device-signed, 15 s).
Result<void> redeem_agent_release(const ssh_run::StartEvidence& evidence, std::string_view host,
                                  const RedeemEnv& env);

// What an agent's start works on. The members default to this computer's.
struct AgentStartEnv {
    std::function<bool()> agent_tools_live;
    std::function<std::uint64_t()> now;
    // True when the entry could NOT be kept.
    std::function<bool(agent_channel::Activity)> record;
    std::function<Result<void>(const ssh_run::StartEvidence&, std::string_view host)> redeem;
    std::function<std::optional<std::string>(platform::App&)> running_address;
    std::function<Result<OwnBrowserStart>(platform::App&, bool)> start;
    std::function<void(std::string_view)> warn;
    static AgentStartEnv real();
};

// Checks the evidence, has Corvane redeem it and answers the own browser's address, started or
// found running; every ask and its outcome go to the activity list.
Result<std::string> start_own_browser_for_agent(platform::App& app, std::string_view host,
                                                const std::optional<Json>& evidence,
                                                const AgentStartEnv& env = AgentStartEnv::real());

}  // namespace tavlin::browser
