// Credential-client fakes for the SSH-run tests, one per role: every operation refuses unless the
// test gives it a behaviour, and the calls made are recorded in order. A test takes the roles its
// code under test takes; FakeClient holds them all for the runs that need a whole client.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credentials/credential_client.hpp"

namespace tavlin::ssh_run::test {

using credentials::OptText;

// Builds the failure but not the error result: callers wrap it in std::unexpected. The code is the
// same for every operation and `what` becomes the message, so a test that hits an unset behaviour
// reads which operation was reached.
inline Failure not_faked(std::string_view what) {
    return failure("not_faked", what);
}

// The calls made of every role of one fake, in order.
class CallLog {
public:
    // Takes the text by value and moves it in under the lock, so calls noted from several threads
    // at once each land whole, in the order they got the lock.
    void note(std::string text) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(text));
    }
    // Hands out a copy made under the lock and leaves the log as it was, so a second call returns
    // the same entries again, plus whatever was noted in between.
    std::vector<std::string> taken_calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // How often the server was described, as a tool call or through describe_credential.
    int describes() {
        // Works on the copy and takes no lock itself: taken_calls() locks the same mutex, and
        // std::mutex must not be locked twice by one thread.
        const std::vector<std::string> taken = taken_calls();
        return static_cast<int>(std::count_if(taken.begin(), taken.end(), [](const std::string& call) {
            // The space after "describe" matters: "describe srv-1" is counted, while
            // "describe_login srv-1 -" is not. Both prefixes repeat the texts noted by call_tool
            // and describe_credential, so changing either text changes this count.
            return call.starts_with("call_tool describe_credential") || call.starts_with("describe ");
        }));
    }

private:
    // Guards calls_.
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Both bases are virtual. Sharing CallLog gives a fake made of several roles one log with one
// order across them, and sharing the role lets this override serve every class that inherits the
// role virtually.
class FakeToolCalls : public virtual credentials::ToolCalls, public virtual CallLog {
public:
    // Empty means the call is refused. It is read without a lock, so a test sets it before the run
    // starts, and a behaviour reached from several threads must guard what it captures.
    std::function<Result<Json>(std::string_view, const Json&)> on_call_tool;

    Result<Json> call_tool(std::string_view name, const Json& arguments) override {
        // Noted before the behaviour is looked up, so a refused call is in the log too.
        note("call_tool " + std::string(name) + " " + arguments.dump());
        if (on_call_tool) return on_call_tool(name, arguments);
        return std::unexpected(not_faked("call_tool"));
    }
};

class FakeDescriptions : public virtual credentials::Descriptions, public virtual CallLog {
public:
    std::function<Result<Json>(std::string_view)> on_describe;
    // Separate from on_describe: setting one leaves the other operation refusing.
    std::function<Result<Json>(std::string_view, OptText)> on_describe_login;

    Result<Json> describe_credential(std::string_view item_id) override {
        note("describe " + std::string(item_id));
        if (on_describe) return on_describe(item_id);
        return std::unexpected(not_faked("describe"));
    }
    Result<Json> describe_login(std::string_view item_id, OptText login_id) override {
        // A missing login is written as "-", giving "describe_login srv-1 -"; an empty but present
        // login leaves nothing after the last space.
        note("describe_login " + std::string(item_id) + " " + std::string(login_id.value_or("-")));
        if (on_describe_login) return on_describe_login(item_id, login_id);
        return std::unexpected(not_faked("describe_login"));
    }
};

// Lookups gets its operations from the two fakes beside it, through the shared virtual role bases,
// and both write to the same log.
class FakeLookups final : public credentials::Lookups, public FakeToolCalls, public FakeDescriptions {};

class FakeFieldReleases : public virtual credentials::FieldReleases, public virtual CallLog {
public:
    // Serves both release_login_field and release_login_field_once; `once` tells the behaviour
    // which of them was called.
    std::function<Result<Json>(std::string_view field, OptText login, OptText approval, bool once)>
        on_release;
    std::function<Result<Json>(std::string_view field, std::string_view covered_by)> on_release_covered;

    // Refuses whatever the test sets, and leaves no entry in the log.
    Result<Json> release_field(std::string_view, std::string_view, std::string_view, std::string_view,
                               OptText) override {
        return std::unexpected(not_faked("release_field"));
    }
    // The three unnamed arguments reach neither the log nor the behaviour, so a test cannot check
    // them through this fake.
    Result<Json> release_login_field(std::string_view, std::string_view, std::string_view,
                                     std::string_view field, OptText login, OptText approval) override {
        // The login is left out of the entry: field "password" without an approval gives "release
        // password -" whichever login was asked for. A test that cares about the login looks at it
        // in on_release.
        note("release " + std::string(field) + " " + std::string(approval.value_or("-")));
        if (on_release) return on_release(field, login, approval, false);
        return std::unexpected(not_faked("release_login_field"));
    }
    Result<Json> release_login_field_once(std::string_view, std::string_view, std::string_view,
                                          std::string_view field, OptText login, OptText approval) override {
        // The different first word is what separates the two kinds of release in the log, since
        // both end in the same behaviour.
        note("release_once " + std::string(field) + " " + std::string(approval.value_or("-")));
        if (on_release) return on_release(field, login, approval, true);
        return std::unexpected(not_faked("release_login_field_once"));
    }
    Result<Json> release_covered(std::string_view, std::string_view, std::string_view, std::string_view field,
                                 std::string_view covered_by) override {
        note("release_covered " + std::string(field) + " " + std::string(covered_by));
        if (on_release_covered) return on_release_covered(field, covered_by);
        return std::unexpected(not_faked("release_covered"));
    }
};

// Every execute goes to `on_execute`, a background start or status read to `on_start_background`.
class FakeExecutions : public virtual credentials::Executions, public virtual CallLog {
public:
    // Shared by the plain, waiting and elevated runs, and not told which one called; only the log
    // entry shows that.
    std::function<Result<Json>(std::string_view item, std::string_view command, OptText via,
                               OptText approval)>
        on_execute;
    std::function<Result<Json>(Json body, OptText approval, bool wait)> on_start_background;

    // This and execute_via refuse without an entry even when on_execute is set; only the route
    // forms below reach it.
    Result<Json> execute(std::string_view, std::string_view, OptText) override {
        return std::unexpected(not_faked("execute"));
    }
    Result<Json> execute_via(std::string_view, std::string_view, std::string_view, OptText) override {
        return std::unexpected(not_faked("execute_via"));
    }
    // The route itself is dropped, and the command goes to the behaviour but not into the log.
    Result<Json> execute_route(std::string_view item, std::string_view command, OptText via, OptText approval,
                               const credentials::ExecRoute&) override {
        note("execute " + std::string(item) + " " + std::string(approval.value_or("-")));
        if (on_execute) return on_execute(item, command, via, approval);
        return std::unexpected(not_faked("execute_route"));
    }
    Result<Json> execute_route_default(std::string_view item, std::string_view command, OptText via,
                                       OptText approval) override {
        // Passes a default route and notes nothing of its own, so the log shows one "execute"
        // entry, the same as for a direct execute_route call.
        return execute_route(item, command, via, approval, {});
    }
    Result<Json> execute_route_waiting(std::string_view item, std::string_view command, OptText via,
                                       OptText approval, const credentials::ExecRoute&) override {
        note("execute_waiting " + std::string(item) + " " + std::string(approval.value_or("-")));
        if (on_execute) return on_execute(item, command, via, approval);
        return std::unexpected(not_faked("execute_route_waiting"));
    }
    // How to elevate, whether to wait and the route are all ignored here.
    Result<Json> execute_elevated(std::string_view item, std::string_view command, OptText via,
                                  std::string_view, OptText approval, bool,
                                  const credentials::ExecRoute&) override {
        note("execute_elevated " + std::string(item) + " " + std::string(approval.value_or("-")));
        if (on_execute) return on_execute(item, command, via, approval);
        return std::unexpected(not_faked("execute_elevated"));
    }
    Result<Json> execute_elevated_default(std::string_view item, std::string_view command, OptText via,
                                          std::string_view elevate, OptText approval, bool wait) override {
        // Leaves a single "execute_elevated" entry, written by the call it forwards to.
        return execute_elevated(item, command, via, elevate, approval, wait, {});
    }
    Result<Json> start_background(Json body, OptText approval, bool wait) override {
        // The body has to be dumped before the next line moves it into the behaviour.
        note("start_background " + body.dump());
        if (on_start_background) return on_start_background(std::move(body), approval, wait);
        return std::unexpected(not_faked("start_background"));
    }
};

// Bound to `sign_in`, answering `still_same`; every confirmation passes unless the test says.
class FakeSignInUse : public virtual credentials::SignInUse {
public:
    // Set to nullopt to act as a client that holds no sign-in.
    std::optional<std::string> sign_in = "sign-in-1";
    credentials::SameSignIn still_same = credentials::SameSignIn::same;
    // Unlike the behaviours of the other roles, an empty one here means success, not refusal.
    std::function<Result<void>()> on_confirm_use;
    std::function<Result<void>()> on_confirm_sign_in;

    credentials::ClientHooks hooks() override { return {}; }
    std::optional<std::string> held_sign_in_id() override { return sign_in; }
    // The id passed in is not compared with sign_in: changing sign_in alone leaves this answer as
    // it was, so a test of a changed sign-in sets still_same.
    credentials::SameSignIn sign_in_still_same(std::string_view) override { return still_same; }
    Result<void> confirm_use() override {
        if (on_confirm_use) return on_confirm_use();
        return {};
    }
    Result<void> confirm_sign_in() override {
        if (on_confirm_sign_in) return on_confirm_sign_in();
        return {};
    }
    // No failure, whatever on_confirm_sign_in would answer.
    std::optional<Failure> confirmed_sign_in() override { return std::nullopt; }
};

// The releases are logged, but the sign-in checks are not, as FakeSignInUse has no CallLog.
class FakeLoginReleases final : public credentials::LoginReleases,
                                public FakeFieldReleases,
                                public FakeSignInUse {};

// ---- the roles no SSH-run test fakes -----------------------------------------------------------
// A whole client also serves these; a run that reached one would fail with "not_faked".

class NoVaultSigning : public virtual credentials::VaultSigning {
public:
    // Like the other roles in this section, this one has no CallLog: a call shows up only as the
    // returned failure, never in taken_calls().
    Result<Json> sign_digests(std::string_view, std::string_view, const credentials::Digests&,
                              std::string_view, OptText) override {
        return std::unexpected(not_faked("sign_digests"));
    }
    Result<Json> sign_digests_approved(std::string_view, std::string_view, const credentials::Digests&,
                                       std::string_view, std::string_view,
                                       const credentials::RunWatch&) override {
        return std::unexpected(not_faked("sign_digests_approved"));
    }
    Result<Json> issue(std::string_view, std::string_view, std::string_view, OptText) override {
        return std::unexpected(not_faked("issue"));
    }
};

class NoKeyReleases : public virtual credentials::KeyReleases {
public:
    Result<Json> release_key(std::string_view, std::string_view, std::string_view, OptText, std::string_view,
                             OptText) override {
        return std::unexpected(not_faked("release_key"));
    }
    Result<Json> release_key_once(std::string_view, std::string_view, std::string_view, OptText,
                                  std::string_view, OptText) override {
        return std::unexpected(not_faked("release_key_once"));
    }
    Result<Json> release_key_for(std::string_view, std::string_view, std::string_view, OptText,
                                 std::string_view, OptText) override {
        return std::unexpected(not_faked("release_key_for"));
    }
};

class NoWebSignIns : public virtual credentials::WebSignIns {
public:
    Result<Json> release_url_waiting(std::string_view, std::string_view, std::string_view, OptText) override {
        return std::unexpected(not_faked("release_url_waiting"));
    }
    Result<Json> release_url_once(std::string_view, std::string_view, std::string_view, OptText) override {
        return std::unexpected(not_faked("release_url_once"));
    }
    Result<Json> release_url(std::string_view, std::string_view, std::string_view, OptText, OptText,
                             bool) override {
        return std::unexpected(not_faked("release_url"));
    }
    // Returns nothing, so it cannot refuse: a run that reaches it carries on, and neither a
    // failure nor the log shows it.
    void forget_approval_key(std::string_view) override {}
    Result<Json> browser_sign_in(std::string_view, std::string_view, OptText) override {
        return std::unexpected(not_faked("browser_sign_in"));
    }
};

class NoRefusalReports : public virtual credentials::RefusalReports {
public:
    Result<Json> report_sign_in_refused(std::string_view, std::string_view, OptText) override {
        return std::unexpected(not_faked("report_sign_in_refused"));
    }
};

class NoSecretSending : public virtual credentials::SecretSending {
public:
    Result<Json> secret_to_server(Json, OptText) override {
        return std::unexpected(not_faked("secret_to_server"));
    }
};

// Adds no code of its own. The fakes that log share one virtual CallLog, so taken_calls() is
// unambiguous here and keeps descriptions, releases and runs in one sequence. A new operation in
// any role needs an override in that role's fake, or this class turns abstract.
class FakeClient final : public credentials::CredentialClient,
                         public FakeToolCalls,
                         public FakeDescriptions,
                         public FakeFieldReleases,
                         public FakeExecutions,
                         public FakeSignInUse,
                         public NoVaultSigning,
                         public NoKeyReleases,
                         public NoWebSignIns,
                         public NoRefusalReports,
                         public NoSecretSending {};

}  // namespace tavlin::ssh_run::test
