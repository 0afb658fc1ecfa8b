/*
 * Joins the desktop tools of ssh_run to the bridge, and does so for a host that is a StdioHost;
 * another host is left with the tools it lists and runs itself. A call flows from
 * call_bridge_desktop_tool through desktop_call_for, which packs the host's hooks and a
 * BridgeBrowserSide into one DesktopCall for the shared dispatcher. The browser side holds no
 * state but the shared bridge context and forwards each question to the application, the browser
 * code or the system. Approvals kept in process-wide tables are pruned here too, by the same
 * sign-in rule the caller applies to its own tables.
 */
#include "bridge/bridge_tools.hpp"

#include <unistd.h>

#include <cstdlib>

#include "app_base/state.hpp"
#include "bridge/borrow.hpp"
#include "bridge/calls.hpp"
#include "bridge/host.hpp"
#include "browser/chrome_fill.hpp"
#include "browser/own_browser.hpp"
#include "browser/sign_in_browser.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "ssh/key_agent.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/send_approvals.hpp"
#include "ssh_run/waiting_runs.hpp"

namespace tavlin::bridge {

std::vector<Json> bridge_desktop_tools(BridgeHost& host) {
    std::vector<Json> tools;
    // The same host test stands in call_bridge_desktop_tool. The two have to agree, or the agent
    // would be shown a tool that the dispatcher then declines to run.
    if (dynamic_cast<StdioHost*>(&host)) tools = ssh_run::desktop_tool_schemas();
    for (Json& tool : host.desktop_tool_schemas()) tools.push_back(std::move(tool));
    return tools;
}

namespace {

// The browser tools over the running application's door, the browser code and this computer.
class BridgeBrowserSide final : public ssh_run::BrowserSide {
public:
    explicit BridgeBrowserSide(std::shared_ptr<BridgeContext> context) : context_(std::move(context)) {}

    std::optional<std::filesystem::path> data_dir() override { return app_base::data_dir_from_home(); }
    bool own_browser_allowed() override { return browser::own_browser_allowed(); }
    std::optional<std::string> environment_address() override {
        const char* value = std::getenv("TAVLIN_CDP_URL");
        // Unset, empty and badly encoded values all count as no address, so callers have a single
        // case to handle.
        if (!value || !*value || !utf8_valid(value)) return std::nullopt;
        return std::string(value);
    }
    std::optional<Json> ask_agent_browser() override {
        return ask_app(*context_, "agent_browser", Json::object(), ssh_run::agent_browser_ask_limit);
    }
    // The namespace has to be spelled out: the bare name would find this method first and call
    // itself without end.
    Result<Json> check_app_answer(const Json& answer) override { return bridge::check_app_answer(answer); }
    Result<std::string> check_devtools_address(std::string_view address) override {
        return browser::check_devtools_address(address);
    }
    Result<ssh_run::BrowserChoice> pick_address(const Result<std::optional<std::string>>& saved,
                                                const std::optional<std::string>& environment) override {
        // Not allowed here: the own browser's record and probes are the application's.
        const auto picked = TRY(browser::pick_agent_browser_address(saved, false, {}, environment));
        return ssh_run::BrowserChoice{picked.address, picked.note};
    }
    Result<Url> parse_sign_in_url(std::string_view url) override { return browser::parse_sign_in_url(url); }
    Result<std::string> start_agent_browser(std::string_view host, const ssh_run::StartEvidence& e) override {
        return ask_app_start_agent_browser(*context_, host, e);
    }
    Result<Json> sign_in(credentials::CredentialClient& client, const ssh_run::BrowserSignIn& s) override {
        browser::SignInBrowserEnv env;
        // Naming the tool here matters, because cut_call_text adds its advice about leaving the
        // page for exactly this name. No approval text is shown from this path.
        env.cut = [](const std::optional<std::string>& approval_id, bool may_have_sent) {
            return cut_call_text("sign_in_browser", approval_id, may_have_sent, std::nullopt);
        };
        return browser::handle_sign_in_browser(
            client, browser::SignInRequest{s.address, s.item_id, s.url, s.approval_id, {}, s.kept_release},
            env);
    }
    Result<Json> fill_in_my_chrome(credentials::CredentialClient& client, const Json& arguments) override {
        return browser::handle_fill_in_my_chrome(client, arguments);
    }
    std::uint64_t unix_now() override { return tavlin::unix_now(); }
    // Standard output belongs to the protocol messages of the stdio transport, so warnings go to
    // standard error. A failed write is ignored and does not fail the tool call.
    void warn(std::string_view line) override { (void)sys::write_all(STDERR_FILENO, line); }

private:
    std::shared_ptr<BridgeContext> context_;
};

}  // namespace

ssh_run::DesktopCall desktop_call_for(StdioHost& host, CallContext& call) {
    // The client is fetched when the dispatcher asks for it, not here. Its lambda holds `call` by
    // reference and the host by plain pointer, so the DesktopCall must not outlive either of them.
    return ssh_run::DesktopCall{
        .client = [stdio = &host, &call]() -> std::shared_ptr<credentials::CredentialClient> {
            return stdio->client_for_tool_call(call);
        },
        .tell_app = [stdio = &host](const std::optional<std::string>& text) { stdio->tell_person(text); },
        .progress = host.progress_hook(),
        .notice = call.notice,
        .ssh_config = host.ssh_config(),
        .own_path = platform::own_program_path,
        .browser = std::make_shared<BridgeBrowserSide>(host.context()),
    };
}

std::optional<Result<Json>> call_bridge_desktop_tool(BridgeHost& host, std::string_view name,
                                                     const Json& arguments, CallContext& call) {
    // Two levels of result are in play: an empty optional means the tool is not one of these and
    // the caller may try the host, while a filled one holding a failure means the tool was tried
    // and failed.
    auto* stdio = dynamic_cast<StdioHost*>(&host);
    if (!stdio || !ssh_run::is_desktop_tool_name(name)) return std::nullopt;
    return ssh_run::call_desktop_tool(desktop_call_for(*stdio, call), name, arguments);
}

void retain_bridge_run_approvals(BridgeHost& host, const std::function<bool(std::string_view)>& keep) {
    if (!dynamic_cast<StdioHost*>(&host)) return;
    // Each table filters with the same predicate, which receives a sign-in id and answers whether
    // entries made under it may stay.
    ssh_run::waiting_ssh_runs().retain(keep);
    ssh_run::kept_release_approvals().retain(keep);
    ssh::kept_key_approvals().retain(keep);
    ssh_run::send_approvals().retain(keep);
}

}  // namespace tavlin::bridge
