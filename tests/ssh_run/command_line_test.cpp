/*
 * Pins down how a login plan turns into ssh options and an agent mode, what a new run request
 * starts with, and how items are found by title. The plan tests run one table through
 * auth_method_options and run_agent_mode, so the options and the mode of a plan are checked side
 * by side.
 */
#include "ssh_run/command_line.hpp"

#include <gtest/gtest.h>

namespace tavlin::ssh_run {
namespace {

using Words = std::vector<std::string>;

// Always sets a login_id. Plans without one, built directly in the table, get another order of
// methods.
LoginPlan plan(std::vector<LoginMethod> methods, bool agent_key = false) {
    return LoginPlan{.methods = std::move(methods), .login_id = "l1", .agent_key = agent_key};
}

// Builds the words in the exact order expected, since the vectors are compared element by element.
Words options(std::string list, int prompts) {
    return {"-o", "PreferredAuthentications=" + list, "-o",
            "NumberOfPasswordPrompts=" + std::to_string(prompts)};
}

TEST(AuthMethodOptions, ByUsableMethods) {
    struct Case {
        LoginPlan plan;
        Words words;
        ssh::AgentMode mode;
    };
    // Password with totp needs 2 prompts, the other rows 1. A key or certificate alone allows
    // publickey only and requires a granted key. With a login_id password comes before
    // keyboard-interactive, without one after it.
    const Case cases[] = {
        {plan({LoginMethod::key, LoginMethod::password}),
         options("publickey,password,keyboard-interactive", 1), ssh::AgentMode::login_only},
        {plan({LoginMethod::key, LoginMethod::password}, true),
         options("publickey,password,keyboard-interactive", 1), ssh::AgentMode::login_only},
        {plan({LoginMethod::password, LoginMethod::totp}),
         options("publickey,password,keyboard-interactive", 2), ssh::AgentMode::login_only},
        {plan({LoginMethod::totp}), options("publickey,keyboard-interactive", 1),
         ssh::AgentMode::offer_granted},
        {plan({LoginMethod::certificate}), options("publickey", 1), ssh::AgentMode::require_granted},
        {plan({LoginMethod::key}), options("publickey", 1), ssh::AgentMode::require_granted},
        {LoginPlan{.methods = {LoginMethod::password, LoginMethod::totp}},
         options("publickey,keyboard-interactive,password", 2), ssh::AgentMode::offer_granted},
        {default_login_plan(), options("publickey,keyboard-interactive,password", 1),
         ssh::AgentMode::offer_granted},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(auth_method_options(c.plan, true), c.words);
        EXPECT_EQ(run_agent_mode(c.plan, true, false), c.mode);
        // These two flags override the plan: false in the second place gives interactive for each
        // row, and true in the third gives login_only.
        EXPECT_EQ(run_agent_mode(c.plan, false, false), ssh::AgentMode::interactive);
        EXPECT_EQ(run_agent_mode(c.plan, true, true), ssh::AgentMode::login_only);
    }
    // Next to a password, a key counts as usable only when agent_key is set. The second check also
    // shows the order: key comes first although the plan lists it last.
    EXPECT_EQ(usable_methods(plan({LoginMethod::password, LoginMethod::key}), true),
              std::vector<LoginMethod>{LoginMethod::password});
    EXPECT_EQ(usable_methods(plan({LoginMethod::password, LoginMethod::key}, true), true),
              (std::vector<LoginMethod>{LoginMethod::key, LoginMethod::password}));
    // A plan with no methods takes a password just as the default plan does. A plan that names key
    // alone does not.
    EXPECT_TRUE(login_takes_password(default_login_plan(), true));
    EXPECT_TRUE(login_takes_password(LoginPlan{}, true));
    EXPECT_FALSE(login_takes_password(plan({LoginMethod::key}), true));
}

TEST(NewSshRunRequest, TheEnvRunsStart) {
    const SshRunRequest r =
        new_ssh_run_request("srv", "Web", "h:2222", "h", 2222, "deploy", Json{{"ssh_login_key_file", true}},
                            std::nullopt, {"-F", "/cfg"}, std::nullopt, "env");
    // The "/cfg" passed in is not part of the expected words, so extra options do not end up in
    // ssh_argv.
    EXPECT_EQ(r.ssh_argv, ssh::ssh_command_base("h", 2222, "deploy", "env"));
    EXPECT_EQ(r.remote_command, "env");
    EXPECT_TRUE(r.login_key_file);
    EXPECT_TRUE(r.user_confirmed);
    EXPECT_TRUE(r.recorded);
    EXPECT_FALSE(r.probe);
    EXPECT_EQ(r.shell, ShellKind::posix);
    EXPECT_FALSE(r.approval_state);
    // The string "yes" does not count as true. The member must be a real boolean.
    EXPECT_FALSE(new_ssh_run_request("srv", "", "h:22", "h", 22, "u", Json{{"ssh_login_key_file", "yes"}},
                                     std::nullopt, {}, std::nullopt, std::nullopt)
                     .login_key_file);
}

TEST(TitleMatching, AsciiCaseOnly) {
    // The first title ends in a blank and must not match "web-01", which shows that titles are not
    // trimmed. The result points into this vector, so it must outlive the pointer.
    const std::vector<Json> items = {Json{{"title", "web-01 "}}, Json{{"title", "web-01"}},
                                     Json{{"title", "Ärger"}}};
    EXPECT_EQ(find_item_by_title_ignoring_case(items, "Web-01"), &items[1]);
    EXPECT_EQ(find_item_by_title(items, "Web-01"), nullptr);
    EXPECT_EQ(find_item_by_title(items, "web-01"), &items[1]);
    // The ASCII letters would match in either case, but "Ä" and "ä" are not folded, so nothing is
    // found.
    EXPECT_EQ(find_item_by_title_ignoring_case(items, "äRGER"), nullptr);
    // An item without a title is treated as having an empty one, so it matches the empty text and
    // nothing longer.
    EXPECT_FALSE(title_matches_ignoring_case(Json::object(), "x"));
    EXPECT_TRUE(title_matches_ignoring_case(Json::object(), ""));
}

}  // namespace
}  // namespace tavlin::ssh_run
