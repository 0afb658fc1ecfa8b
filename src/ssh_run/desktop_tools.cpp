/*
 * Describes the tools this computer serves itself and runs a call to one of them. A call first
 * passes a name check and a confirmation of the agent sign-in; browser calls then go straight to
 * their handlers, while the SSH tools share one client, one notifier and this program's path for
 * askpass. The SSH handlers' results meet again at the end, where a failure, a wait for approval
 * and a finished run each get their own line on standard error. The app's notice is cleared after
 * a failure or a finished run but left in place while an approval is pending. The schemas, the
 * name check and the dispatcher's branches repeat the same tool names and must change together.
 */
#include "ssh_run/desktop_tools.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "app_base/diag.hpp"
#include "app_base/not_available.hpp"
#include "core/sys.hpp"
#include "platform/paths.hpp"
#include "ssh_run/arguments.hpp"
#include "ssh_run/env_file.hpp"
#include "ssh_run/env_run.hpp"
#include "ssh_run/timeouts.hpp"

namespace tavlin::ssh_run {
namespace {

Json property(std::string_view type, std::string_view description) {
    return Json{{"type", std::string(type)}, {"description", std::string(description)}};
}

// Adds one extra schema keyword, such as pattern or minLength, to a plain property. The keyword's
// value is a Json, so the same helper takes a string for pattern and a number for minLength.
Json property_with(std::string_view type, std::string_view description, std::string_view limit, Json value) {
    Json p = property(type, description);
    p[std::string(limit)] = std::move(value);
    return p;
}

// The one shape that the four schemas built in this file share. additionalProperties is false, so
// a new argument must be added to properties before a caller that validates against the schema can
// send it; required names the members that must be present.
Json tool(std::string_view name, std::string_view title, std::string_view description, Json required,
          Json properties) {
    return Json{{"name", std::string(name)},
                {"title", std::string(title)},
                {"description", std::string(description)},
                {"inputSchema",
                 {{"type", "object"},
                  {"additionalProperties", false},
                  {"required", std::move(required)},
                  {"properties", std::move(properties)}}}};
}

// The run_id pattern accepts the letter r followed by 41 lowercase hex digits, 42 characters in
// all. user and login stay out of the required list because they matter only for servers where the
// vault leaves the choice open.
Json ssh_run_status_schema() {
    return tool(
        "ssh_run_status", "Read a background command on a server",
        "Read a command started with ssh_run background: true: its state (running, done, killed at its time "
        "limit, "
        "or gone), its exit code once done, and the last 16 KiB of its stdout and stderr. Name the same "
        "server and "
        "the run_id ssh_run answered. Reading never asks the person's phone (starting it did). A finished "
        "run's "
        "output is removed from the server after it is read. Never a secret.",
        {"server", "run_id"},
        {{"server",
          property("string",
                   "The server's title in the vault (exact), or its id: the one the run was started on.")},
         {"run_id", property_with("string", "The run_id ssh_run answered.", "pattern", "^r[0-9a-f]{41}$")},
         {"user",
          property("string", "Only when the vault does not know the server's login user (as for ssh_run).")},
         {"login", property("string", "Only when the server has several logins (as for ssh_run).")}});
}

// Only secret, server, path and var are required. The limits on their form are not in the schema:
// check_send_arguments applies them when the call arrives, so a change of the accepted arguments
// touches both places.
Json put_secret_schema() {
    return tool(
        "put_secret_in_env_file", "Put a stored secret into a server's env file",
        "Write ONE stored secret of the person's Tavlin Zuzid (an API secret's value, or a login's password) "
        "into "
        "ONE named variable of an env file on a server stored in the vault, from this computer, over SSH "
        "with the "
        "server's own login. The person approves on their phone, naming you, the secret, the variable, the "
        "file "
        "and the server: the first call answers approval_required with an approval_id and `show` (tell the "
        "person "
        "exactly what it says — the number to tap), then call again with the same arguments and approval_id. "
        "The "
        "file is written as its owner (VAR=value replaced or appended, atomically; the same value twice "
        "changes "
        "nothing). You are never given the value: the answer is the variable, the value's length and the "
        "file's "
        "new sha256 prefix. The answer says verified: true only when the file, read back, holds the value.",
        {"secret", "server", "path", "var"},
        {{"secret",
          property("string",
                   "The secret's title in the vault (exact), or its id: an API secret or a login.")},
         {"server", property("string", "The server's title in the vault (exact), or its id.")},
         {"path",
          property("string",
                   "The env file's absolute path on the server, e.g. /home/deploy/app/production.env.")},
         {"var", property("string", "The variable's name, e.g. KTR_LLM_TOKEN_ASK.")},
         {"field",
          property("string", "Only for a login: password (the default). An API secret sends its value.")},
         {"owner",
          property("string", "The login name the file must belong to (checked before anything is sent).")},
         {"login",
          property("string",
                   "Only for a server with several SSH logins: the login to sign in with (its id from "
                   "describe_credential's ssh_logins). The first is used otherwise.")},
         {"again_days",
          [] {
              // Built in a lambda because property_with takes a single limit and this number needs
              // two. The bounds 1 and 30 are the same ones check_send_arguments enforces, so a
              // change to one needs the other.
              Json p = property(
                  "integer",
                  "Optional: in the same tap, also ask the person to let you write exactly this secret "
                  "into exactly this variable of this file again for this many days (1 to 30). The "
                  "phone says so; each later write is still asked on their phone. Send the same value "
                  "on the call again with approval_id.");
              p["minimum"] = 1;
              p["maximum"] = 30;
              return p;
          }()},
         {"approval_id",
          property("string",
                   "The approval_id of this send's earlier answer (approval_required): call again with it "
                   "once the person tapped the number in `show`.")}});
}

// approval_id is optional because the first call has none; the second call repeats the same
// item_id and url with it. minLength 1 makes an empty string invalid, so a caller without an id
// leaves the member out.
Json sign_in_browser_schema() {
    return tool(
        "sign_in_browser", "Sign the browser in with a stored login",
        "Sign the person's agent browser (the Chrome this computer's Tavlin Zuzid is configured to drive: "
        "the tab on "
        "the given site, or the first tab) into a site with a stored login: the username, password and "
        "current "
        "one-time code are typed into the page by Tavlin Zuzid and never shown. Answers {\"result\": "
        "\"signed_in\"} "
        "or {\"result\": \"filled\"} (filled, outcome not confirmed: the typed password and code are cleared "
        "again), or approval_required with an approval_id and `show` (tell the person exactly what it says — "
        "the "
        "number to tap), then call again with the same arguments and that approval_id. Never read, snapshot "
        "or "
        "screenshot the login fields while this runs.",
        {"item_id", "url"},
        {{"item_id", property_with("string", "The stored login's item id.", "minLength", 1)},
         {"url", property_with("string", "The sign-in page, an https:// address on a host the grant names.",
                               "minLength", 1)},
         {"approval_id",
          property_with("string", "From an earlier approval_required answer, once the person approved.",
                        "minLength", 1)}});
}

// The result words listed in the description are what the calling agent acts on, so they have to
// stay in step with the answers the browser call gives.
Json fill_in_my_chrome_schema() {
    return tool(
        "fill_in_my_chrome", "Sign in to a site in the person's own Chrome",
        "Sign the person's OWN everyday Chrome in to a site with a stored login, through their Tavlin Zuzid "
        "extension. The person has the site's sign-in page as the front tab of their Chrome and approves "
        "once on "
        "their phone; the extension types the username, password and current one-time code into that front "
        "tab "
        "only when it is on exactly that site and the person is at their computer, and nothing is shown to "
        "you. "
        "It never fills a tab it can see is driven by automation (tab_under_automation). Answers "
        "approval_required "
        "with an approval_id and `show` (tell the person exactly what it says), then call again with the "
        "same "
        "arguments and that approval_id; call_pending (call again the same way); or {\"result\": …}: "
        "signed_in, "
        "mfa_required (+method), needs_person (+why), host_not_allowed (the page went to another host, "
        "outside "
        "what the person approved: stop), page_left_host, no_matching_tab (no tab on that site), "
        "filled_not_confirmed (+timed_out), not_filled, tab_under_automation, or extension_not_paired.",
        {"item_id", "url"},
        {{"item_id", property_with("string", "The stored login's item id.", "minLength", 1)},
         {"url",
          property_with("string",
                        "The sign-in page the person has in their Chrome, an https:// address on a host the "
                        "grant names.",
                        "minLength", 1)},
         {"approval_id",
          property_with("string", "From an earlier approval_required answer.", "minLength", 1)}});
}

}  // namespace

std::vector<Json> desktop_tool_schemas() {
    return {ssh_run_tool_schema(), ssh_run_status_schema(), put_secret_schema(), sign_in_browser_schema(),
            fill_in_my_chrome_schema()};
}

// The comparison is exact, with no change of case or trimming. A name added here without a branch
// in call_desktop_tool would fall through to the plain ssh_run handler, which is the last else
// there.
bool is_desktop_tool_name(std::string_view name) {
    return name == "ssh_run" || name == "ssh_run_status" || name == "put_secret_in_env_file" ||
           name == "sign_in_browser" || name == "fill_in_my_chrome";
}

namespace {

namespace d = texts::desktop;

// The result of the write is dropped on purpose: a closed standard error must not turn a finished
// tool call into a failure.
void write_line(const std::string& line) {
    (void)sys::write_all(STDERR_FILENO, line);
}

// Writes the member as JSON text, so an exit code of 0 prints as 0, true prints as true, and both
// a missing member and a JSON null print as null.
std::string json_or_null(const Json& answer, std::string_view key) {
    const Json* value = member(answer, key);
    return value ? value->dump() : "null";
}

}  // namespace

std::optional<Result<Json>> call_desktop_tool(const DesktopCall& call, std::string_view name,
                                              const Json& arguments) {
    // Tested before a client is made, so a name meant for another handler costs no credential work
    // and writes no line.
    if (!is_desktop_tool_name(name)) return std::nullopt;
    const std::string tool(name);
    // The presence of the key decides, not its value: even "env": null takes the env path, whose
    // handler then judges it. The object test comes first because arguments may be any JSON value.
    const bool with_env = name == "ssh_run" && arguments.is_object() && arguments.contains("env");
    // The label is used only in the lines on standard error, so that a refused or waiting env run
    // can be told from a plain one.
    const std::string label = with_env ? "ssh_run with env" : tool;
    // Writes the one refusal line and hands the same failure back, so that the caller's answer and
    // the log line cannot differ. It captures label by reference and is used only within this
    // call.
    auto refuse = [&](const Failure& f) -> Result<Json> {
        write_line(fmt::format(fmt::runtime(d::refused), label, failure_text(f)));
        return std::unexpected(f);
    };

    // This computer's agent sign-in must be the same, active and usable.
    if (auto confirmed = call.client()->confirm_use(); !confirmed) return refuse(confirmed.error());

    // The browser tools write their own lines and leave the app's notice as it is.
    const bool status = name == "ssh_run_status";
    // This branch returns before the notifier exists, so the SSH clean-up at the end of the
    // function does not run for browser calls.
    if (name == "sign_in_browser" || name == "fill_in_my_chrome") {
        if (!call.browser) {
            // tell_app may be an empty std::function, and calling an empty one throws, hence the
            // test. With no browser side there is no handler to look after the app's notice, so it
            // is cleared here.
            if (call.tell_app) call.tell_app(std::nullopt);
            return refuse(app_base::not_available(d::browser_not_here));
        }
        const std::shared_ptr<credentials::CredentialClient> client = call.client();
        // Both handlers take the client and the browser side by reference, and the local shared
        // pointer keeps the client alive until they return.
        return name == "sign_in_browser" ? sign_in_browser_call(*client, *call.browser, arguments)
                                         : fill_in_my_chrome_call(*client, *call.browser, arguments);
    }

    // The run's client, its notices, and this executable as the askpass program.
    std::shared_ptr<credentials::CredentialClient> client = call.client();
    // The notifier is shared because the handlers and the callbacks they create hold on to it. It
    // carries the app's notice, the progress reports and the notice slot together.
    auto notifier = std::make_shared<const RunNotifier>(call.tell_app, call.progress, call.notice);
    // A caller may supply its own way to find the path, as a test does; without one the platform's
    // answer is used. An own_path that is set but returns none does not fall back to the platform.
    const std::optional<std::filesystem::path> own =
        call.own_path ? call.own_path() : platform::own_program_path();
    if (!own) return std::unexpected(failure(d::askpass_unavailable, d::own_path_unread));

    // The tool's own run; the person is told of what it waits for, and the diagnostic log of how it ended.
    Result<Json> answer = std::unexpected(Failure{});
    // A starting value only: each of the four branches below assigns answer before it is read.
    if (status) {
        answer = read_run_status(client, arguments, call.ssh_config, notifier, *own, call.run_context);
    } else if (with_env) {
        // The time limit of the runner is worked out from the arguments themselves, so a limit
        // asked for in the call reaches the process that runs ssh.
        answer =
            handle_ssh_run_with_env(client, arguments, call.ssh_config, notifier,
                                    marker_runner(env_run_time_limit(arguments)), *own, call.env_context);
    } else if (name == "put_secret_in_env_file") {
        answer = app_base::log_secret_send([&] {
            // Captures the notifier by value, so the shared pointer keeps it alive for as long as
            // the send holds this callback.
            const auto notify = [notifier](std::string_view text) { notifier->notify_run(text); };
            // The empty third argument means that no send window is open, so this call takes the
            // approval path: it can answer approval_required and be repeated with the approval_id.
            // The runner has a fixed limit here, unlike the env run's.
            return send_secret_to_env_file(arguments, client, std::nullopt, notify, notifier,
                                           marker_runner(env_file_agent_limit), *own, call.ssh_config,
                                           call.env_context);
        });
    } else {
        answer = handle_ssh_run(client, arguments, call.ssh_config, notifier, *own, call.run_context);
    }
    if (!answer) {
        // The slot is optional, and its text is read before the notice is cleared below. If the
        // run timed out while it was waiting for the person, explain_timed_out can use that text
        // in the failure.
        const std::optional<std::string> notice = call.notice ? call.notice->get() : std::nullopt;
        Failure explained = explain_timed_out(answer.error(), notice);
        notifier->tell_app(std::nullopt);
        return refuse(explained);
    }
    // Returns before the notice is cleared, because the person still has to act on it. This is a
    // successful answer and not a failure: the caller repeats the call with the approval_id.
    if (is_true(*answer, "approval_required")) {
        write_line(fmt::format(fmt::runtime(d::waits), label, text_or(*answer, "approval_id", "?")));
        return answer;
    }
    // The run is over, so there is nothing left for the person to be told about.
    notifier->tell_app(std::nullopt);
    // Each summary takes its values from the answer by key; a missing text shows as ? and a
    // missing JSON value as null, so an incomplete answer still gives a line. The env run and the
    // plain run read the same three keys and differ only in the format text.
    if (status)
        write_line(fmt::format(fmt::runtime(d::status_summary), text_or(*answer, "server", "?"),
                               text_or(*answer, "state", "?")));
    else if (name == "put_secret_in_env_file")
        write_line(fmt::format(fmt::runtime(d::env_file_summary), text_or(*answer, "server", "?"),
                               text_or(*answer, "outcome", "?"), json_or_null(*answer, "recorded")));
    else
        write_line(fmt::format(fmt::runtime(with_env ? d::env_run_summary : d::ssh_run_summary),
                               text_or(*answer, "server", "?"), json_or_null(*answer, "exit_code"),
                               json_or_null(*answer, "recorded")));
    return answer;
}

}  // namespace tavlin::ssh_run
