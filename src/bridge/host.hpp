// The host object of the MCP server: everything the server core needs of Corvane, the running
// desktop application and the desktop-only tools, behind one interface of 24 operations. The
// stdio bridge implements it over its BridgeContext.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_base/agent_tools.hpp"
#include "bridge/borrow.hpp"
#include "bridge/modes.hpp"
#include "bridge/test_door.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::bridge {

// One admitted tool call's context (deadline, cancellation, progress); made by call admission.
struct CallContext;

namespace texts {
// The refusal of the operations that would reach Corvane while agent tools are off.
inline constexpr std::string_view sign_in_required_code = "sign_in_required";
// What an agent is told when it asks to sign in while agent tools are off.
inline constexpr std::string_view turn_on_refused =
    "Agent tools are off on this computer. Open Tavlin Zuzid on this computer, then ask again.";
inline constexpr std::string_view progress_prefix = "Waiting for the person's phone — tell them now: ";
}  // namespace texts

// The sign-in through the application: the address the person approves, and what completes it.
struct AppSignIn {
    std::string address;
    std::shared_ptr<PendingSignIn> pending;
};

// Where the address of a sign-in went.
struct TurnOnAnswer {
    enum class Kind { handed_to_app, opened_in_browser, refused };
    Kind kind = Kind::refused;
    std::string refusal;  // refused only
};

// A look at the current sign-in without waiting for it.
struct PeekedSignIn {
    enum class Kind { no_sign_in, expired, current, unknown };
    Kind kind = Kind::unknown;
    std::string sign_in;  // current only: its id

    friend bool operator==(const PeekedSignIn&, const PeekedSignIn&) = default;
};

// The agent's standing for a sign-in.
using credentials::Standing;

// What the mcp core asks of the process that serves it.
class BridgeHost {
public:
    virtual ~BridgeHost() = default;

    // One method of Corvane's credential MCP; "sign_in_required" while agent tools are off.
    virtual Result<Json> call_server_method(std::string_view method, const std::optional<Json>& params) = 0;
    // Agent tools are on and this computer's agent tools are signed in.
    virtual bool server_signed_in() = 0;
    // Begins the agent-tools sign-in through the running application.
    virtual Result<AppSignIn> sign_in_through_app() = 0;
    // Hands the sign-in's address to the application, else to the browser, else refuses.
    virtual TurnOnAnswer ask_app_to_turn_on(std::string_view address) = 0;
    // The desktop-only tools this process serves itself.
    virtual std::vector<Json> desktop_tool_schemas() = 0;
    // Never called by the core; this host answers none.
    virtual std::optional<Json> optional_answer(Json value) = 0;
    // A desktop-only tool under the call's context; none when the host does not know the tool.
    virtual std::optional<Result<Json>> call_desktop_tool(std::string_view name, const Json& arguments,
                                                          CallContext& call) = 0;
    // A method of Corvane's credential MCP through a client made for this one call.
    virtual Result<Json> call_server_tool(std::string_view method, const Json& params, CallContext& call) = 0;
    // The last sign-in through the application joined one already open there.
    virtual bool sign_in_joined() = 0;
    // Keeps the progress hook; only the first store counts.
    virtual void set_shared_once(std::shared_ptr<const ProgressHook> hook) = 0;
    // The agent-tools switch of this computer, read afresh.
    virtual bool agent_tools_are_on() = 0;
    // Agent tools are on and the application answers that it is signed in.
    virtual bool app_signed_in() = 0;
    // Keeps Corvane's last tool list for this server origin; failures are silent.
    virtual void save_tool_list(const std::vector<Json>& tools) = 0;
    // The kept list for this server origin, or an empty list.
    virtual std::vector<Json> load_tool_list() = 0;
    // The session source's peek; no sign-in while agent tools are off.
    virtual PeekedSignIn peek_current_sign_in() = 0;
    // The session source's standing for the sign-in; unknown while agent tools are off.
    virtual Standing sign_in_standing(std::string_view sign_in_key) = 0;
    // The agent-tools mark of state.json.
    virtual app_base::AgentToolsMark host_agent_tools_mark() = 0;
    // Corvane's withdraw_approval tool, pinned to the sign-in the approval was asked under.
    virtual Result<Json> withdraw_approval(std::string_view approval_id, std::string_view reason,
                                           std::string_view sign_in_tag) = 0;
    // Forgets every approval kept for a later call whose sign-in key `keep` refuses.
    virtual void retain_kept_approvals(const std::function<bool(std::string_view sign_in_key)>& keep) = 0;
    // Refuses new session work from now on; true when none is in flight or left unsaved.
    virtual bool settle_session_work() = 0;
    // Ends the refusal of new session work.
    virtual void clear_session_drain() = 0;
    // Takes the sign-in keys found not in good standing, in order, leaving none.
    virtual std::vector<std::string> take_refused_sign_ins() = 0;
    // Shows the person a notice in the application; none clears it.
    virtual void tell_person(const std::optional<std::string>& text) = 0;
    // Announces this bridge to the application; true when it answered "ok": true.
    virtual bool announce_to_app(const Json& fields) = 0;
};

// A lock-guarded list shared by the host and every credential client made for a tool call.
using SharedQueue = credentials::SharedQueue;

// Door ask limits of the operations that must not hold up an agent.
inline constexpr std::chrono::seconds short_ask_limit{3};

// The stdio bridge's host.
class StdioHost final : public BridgeHost {
public:
    struct Options {
        // Whether state.json says agent tools are on; read on every call, never cached.
        std::function<bool()> agent_tools_on;
        // The agent-tools mark of state.json.
        std::function<app_base::AgentToolsMark()> mark_source;
        // The HTTPS calls of the credential clients; none: the library's.
        std::shared_ptr<credentials::BlockingHttp> http{};
        // Where Corvane's last tool list is kept; none: the application data directory.
        std::optional<std::filesystem::path> data_dir{};
        // Hands a sign-in's address to the application's window (ask_connect); none: the real one.
        std::function<bool(std::string_view address, std::string_view client_name, bool turn_on)>
            ask_connect{};
        // Opens an address in the person's browser; none: open_in_browser.
        std::function<void(std::string_view address)> open_in_browser{};
        // The ssh configuration file the desktop tools' runs read with "-F"; none (the bridge's
        // own host): ssh reads the person's usual configuration.
        std::optional<std::string> ssh_config{};
        // Lists and serves test_door (test-hook builds only).
        bool test_door = test_door_served();
    };

    explicit StdioHost(std::shared_ptr<BridgeContext> context);
    StdioHost(std::shared_ptr<BridgeContext> context, Options options);

    Result<Json> call_server_method(std::string_view method, const std::optional<Json>& params) override;
    bool server_signed_in() override;
    Result<AppSignIn> sign_in_through_app() override;
    TurnOnAnswer ask_app_to_turn_on(std::string_view address) override;
    std::vector<Json> desktop_tool_schemas() override;
    std::optional<Json> optional_answer(Json value) override;
    std::optional<Result<Json>> call_desktop_tool(std::string_view name, const Json& arguments,
                                                  CallContext& call) override;
    Result<Json> call_server_tool(std::string_view method, const Json& params, CallContext& call) override;
    bool sign_in_joined() override;
    void set_shared_once(std::shared_ptr<const ProgressHook> hook) override;
    bool agent_tools_are_on() override;
    bool app_signed_in() override;
    void save_tool_list(const std::vector<Json>& tools) override;
    std::vector<Json> load_tool_list() override;
    PeekedSignIn peek_current_sign_in() override;
    Standing sign_in_standing(std::string_view sign_in_key) override;
    app_base::AgentToolsMark host_agent_tools_mark() override;
    Result<Json> withdraw_approval(std::string_view approval_id, std::string_view reason,
                                   std::string_view sign_in_tag) override;
    void retain_kept_approvals(const std::function<bool(std::string_view sign_in_key)>& keep) override;
    bool settle_session_work() override;
    void clear_session_drain() override;
    std::vector<std::string> take_refused_sign_ins() override;
    void tell_person(const std::optional<std::string>& text) override;
    bool announce_to_app(const Json& fields) override;

    // The progress hook kept by set_shared_once; none before.
    std::shared_ptr<const ProgressHook> progress_hook() const;
    // The queue that take_refused_sign_ins empties, to be shared with the tool-call clients.
    const std::shared_ptr<SharedQueue>& refused_sign_ins() const { return refused_sign_ins_; }

    // The credential client of one tool call: the bridge's client with the call's hooks (its
    // CallControl, SignInPin, pinned mark and slots), the host's queue of refused sign-ins and
    // the host's one table of kept request keys, which every tool-call client shares.
    std::shared_ptr<credentials::RemoteCredentialClient> client_for_tool_call(CallContext& call);
    const std::shared_ptr<credentials::KeptApprovals>& kept_approvals() const { return kept_; }
    // Handed unchanged to the SSH tools.
    const std::optional<std::string>& ssh_config() const { return options_.ssh_config; }
    const std::shared_ptr<BridgeContext>& context() const { return context_; }

private:
    // The agent-tools check of the operations that would reach Corvane.
    Result<void> check_agent_tools();

    std::shared_ptr<BridgeContext> context_;
    Options options_;
    std::optional<std::filesystem::path> cache_dir() const;

    std::shared_ptr<SharedQueue> refused_sign_ins_ = std::make_shared<SharedQueue>();
    std::shared_ptr<credentials::KeptApprovals> kept_;
    std::shared_ptr<credentials::BlockingHttp> http_;
    mutable std::mutex hook_mutex_;
    std::shared_ptr<const ProgressHook> progress_hook_;
};

}  // namespace tavlin::bridge
