#include "app/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_channel/channel.hpp"
#include "app/app_config.hpp"
#include "app/update.hpp"
#include "app_base/state.hpp"
#include "bridge/lend.hpp"
#include "bridge/settings.hpp"
#include "browser/own_browser.hpp"
#include "credentials/loopback.hpp"
#include "local_vault/picked.hpp"
#include "platform/device_keys.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "support/page_call.hpp"
#include "support/temp_home.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::app {
namespace {

using platform::Answer;
using platform::App;
using platform::headless::HeadlessShell;
using test_support::AnswerBox;
using test_support::page_call;

// An application over the headless shell with the nine managed states of start-up, and HOME in a
// folder of its own (one command, local_files_close, really deletes files).
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace("tavlin-registry-");
        // A fatal failure in SetUp keeps the test body from running, so no command works on a home
        // folder that was not made.
        ASSERT_FALSE(home_->path().empty());
        // Every command runs here, so none may reach a real service: keys go to the process's
        // memory store instead of the person's keyring, the owner check to a bus that is not there
        // (nobody is asked), and the update feed has nothing to offer.
        home_->set_env("TAVLIN_KEY_STORE", "memory");
        // The socket path lies in the temporary folder and nothing here creates it, so connecting
        // has to fail.
        home_->set_env("TAVLIN_OWNER_CHECK_BUS", "unix:path=" + (home_->path() / "no-bus").string());
        manage_all(app_);
    }

    static void manage_all(App& app) {
        // Starts from the built-in setup and replaces only the fetch, so the rest of the update
        // code runs as configured. The 404 is an answer, not a failed request, and update_check
        // reports it as such.
        UpdaterSetup no_feed = UpdaterSetup::built_in();
        no_feed.fetch = [](const std::string&, const HttpGetOptions&) -> Result<HttpResponse> {
            return HttpResponse{404, "Not Found", ""};
        };
        // One of each state a command may ask for. A command whose state is absent is refused
        // before its body, with the text that StateThatIsNotManagedIsNamed checks.
        app.manage(std::make_shared<credentials::Loopback>());
        app.manage(std::make_shared<agent_channel::Channel>());
        app.manage(std::make_shared<bridge::Lent>());
        app.manage(std::make_shared<bridge::Unfinished>());
        app.manage(std::make_shared<browser::OwnBrowser>());
        app.manage(std::make_shared<Pending>(std::move(no_feed)));
        app.manage(std::make_shared<terminal::Terminal>());
        app.manage(std::make_shared<terminal::TerminalHost>());
        app.manage(std::make_shared<local_vault::Picked>());
    }

    // Invokes through handle_invoke; a sync command has answered when this returns.
    std::shared_ptr<AnswerBox> invoke(const std::string& command, Json args,
                                      std::optional<std::string> raw = std::nullopt) {
        // Shared, because an async command may write its answer after this function has returned.
        // The expectation is that the registry takes the call; names it does not know are tested
        // without this helper.
        auto box = std::make_shared<AnswerBox>();
        auto call = page_call(command, std::move(args), box, std::move(raw));
        EXPECT_TRUE(handle_invoke(app_, call)) << command;
        return box;
    }

    // The one answer of a command, sync or async.
    Answer answer_of(const std::string& command, Json args, std::optional<std::string> raw = std::nullopt) {
        // The row is looked up only to learn its mode.
        const Command* found = find_command(command);
        EXPECT_NE(found, nullptr) << command;
        auto box = invoke(command, std::move(args), std::move(raw));
        if (found && found->mode == Mode::sync) {
            // Looked at before the wait below, which would hide a sync command that answers late.
            EXPECT_TRUE(box->answer().has_value()) << command << " answered late";
        }
        auto answer = box->wait();
        EXPECT_TRUE(answer.has_value()) << command << " never answered";
        // The fallback lets the test go on after the failure above without reading an empty
        // optional.
        return answer.value_or(Answer::error("no answer"));
    }

    App app_{std::make_shared<HeadlessShell>()};
    // Optional because the folder is made in SetUp, not together with the fixture.
    std::optional<test_support::TempHome> home_;
};

// The refusal of a command whose module is not written yet; the test that calls every command
// compares it whole.
std::string not_available(std::string_view command) {
    return std::string(command) + " is not available yet.";
}

// The call got past its arguments and states to the body (whatever the body answered).
bool reached_body(const Answer& answer) {
    // Tells the two apart by text: the refusals given before the body begin with one of these two
    // openings, so an error with another opening is the body's own.
    return answer.ok ||
           (!answer.text.starts_with("invalid argument `") && !answer.text.starts_with("state `"));
}

TEST(RegistryTable, HoldsNinetySevenCommandsTwentySixSyncFortyTwoAsyncTwentyNineSerial) {
    const auto all = commands();
    // The table is pinned by numbers: 26 sync, 29 serial and the remaining 42 async make 97.
    // Adding a command or changing a mode means changing them here, in the test's name and in the
    // permission count below.
    EXPECT_EQ(all.size(), 97u);
    std::set<std::string_view> names;
    std::size_t sync = 0;
    std::size_t serial = 0;
    for (const Command& command : all) {
        names.insert(command.name);
        if (command.mode == Mode::sync) ++sync;
        if (command.mode == Mode::serial) ++serial;
        // Compares addresses, so the lookup has to give the row of the table itself. For a name
        // listed twice, at least one of the two rows would fail.
        EXPECT_EQ(find_command(command.name), &command);
    }
    EXPECT_EQ(names.size(), 97u) << "a name is listed twice";
    EXPECT_EQ(sync, 26u);
    EXPECT_EQ(serial, 29u);
    EXPECT_EQ(all.size() - sync - serial, 42u);
    // What may wait on the keyring never runs on the window's thread.
    for (const auto name : {"device_key_create", "device_key_forget", "device_key_sign"})
        EXPECT_EQ(find_command(name)->mode, Mode::async) << name;
    // Nor do the commands over the keyring-sealed stores, which keep their order among themselves.
    for (const Command& command : all) {
        // Prefixes, so a new command of one of these families is checked without being listed
        // here. "local_item" has no underscore after it, which takes in names that go on with
        // another letter.
        if (command.name.starts_with("local_item") || command.name.starts_with("local_cache_") ||
            command.name.starts_with("share_history_") || command.name.starts_with("agent_grant") ||
            command.name.starts_with("agent_tools_")) {
            EXPECT_EQ(command.mode, Mode::serial) << command.name;
        }
    }
}

TEST(RegistryTable, EveryCommandIsGrantedToTheMainWindow) {
    const auto config = build_app_configuration();
    ASSERT_TRUE(config.has_value());
    // The equal count and the lookup of each command together show that no permission is left over
    // for a name the table does not have.
    EXPECT_EQ(config->permissions.size(), 97u);
    for (const Command& command : commands()) {
        const auto granted = config->permissions.find(std::string(command.name));
        ASSERT_NE(granted, config->permissions.end()) << command.name;
        // Exactly this one window: a second window in the set would fail as well.
        EXPECT_EQ(granted->second, std::set<std::string>{"main"});
    }
}

TEST_F(RegistryTest, NamesMatchOnlyByteForByte) {
    // Near misses of a real name: blanks around it, other case, one letter more or less, a hyphen,
    // a line feed and nothing at all.
    for (const char* name : {"state_get ", " state_get", "State_get", "STATE_GET", "state_gets", "state_ge",
                             "state-get", "", "state_get\n"}) {
        auto box = std::make_shared<AnswerBox>();
        // Built by hand because the fixture's invoke expects the call to be taken.
        auto call = page_call(name, Json::object(), box);
        EXPECT_FALSE(handle_invoke(app_, call)) << '"' << name << '"';
        // Left for the shell to answer: the registry must not have answered it.
        EXPECT_FALSE(call.answerer.answered()) << '"' << name << '"';
    }
}

TEST(RegistryShell, ShellRefusesUnknownNamesNamingTheCommand) {
    auto shell = std::make_shared<HeadlessShell>();
    App app(shell);
    // The one state this test needs, for loopback_listen at its end.
    app.manage(std::make_shared<credentials::Loopback>());
    // Returning false hands the call back to the shell, which then answers that there is no such
    // command.
    app.on_invoke([](App& a, platform::PageCall& call) { return handle_invoke(a, call); });
    auto config = build_app_configuration();
    ASSERT_TRUE(config.has_value());
    // The shell's loop blocks, so it gets a thread of its own. Declared after the shell and the
    // app, the thread is joined before either is destroyed.
    std::jthread loop([&] { (void)app.run(*config, {}); });

    for (const std::string name : {"state_get ", "State_get", "no_such_command"}) {
        // A promise can be kept once, so each name needs a new one. Waiting on its future takes
        // the answer from whichever thread gives it.
        std::promise<Answer> answered;
        shell->invoke(name, Json::object(), [&](Answer a) { answered.set_value(std::move(a)); });
        const Answer answer = answered.get_future().get();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, platform::command_not_found_text(name));
        EXPECT_NE(answer.text.find(name), std::string::npos);
    }
    // A name of ours gets past the shell to its body.
    std::promise<Answer> answered;
    shell->invoke("loopback_listen", Json::object(), [&](Answer a) { answered.set_value(std::move(a)); });
    EXPECT_TRUE(answered.get_future().get().ok);
    // Ends the loop; without it the join in the jthread's destructor would wait forever.
    shell->quit();
}

// Every command, called with arguments of the right types, gets past the argument reading to its
// body and is answered exactly once. A body whose module is not written yet refuses, naming
// the command, and never answers a success.
TEST_F(RegistryTest, EveryCommandReachesItsBodyAndAnswersOnce) {
    for (const Command& command : commands()) {
        // The arguments are built from the row's own parameter list, so a new command is covered
        // without touching this test.
        Json args = Json::object();
        for (const Param& param : command.params) {
            switch (param.kind) {
                case ArgKind::text:
                    args[std::string(param.key)] = "x";
                    break;
                case ArgKind::boolean:
                    args[std::string(param.key)] = true;
                    break;
                case ArgKind::u16:
                case ArgKind::u64:
                    // Fits both integer widths, so one value serves the two kinds.
                    args[std::string(param.key)] = 80;
                    break;
                case ArgKind::text_list:
                case ArgKind::record_list:
                    args[std::string(param.key)] = Json::array();
                    break;
                case ArgKind::record:
                    args[std::string(param.key)] = Json::object();
                    break;
                case ArgKind::event_channel:
                    args[std::string(param.key)] = 1;
                    break;
                case ArgKind::optional_text:
                case ArgKind::optional_boolean:
                case ArgKind::optional_record_list:
                case ArgKind::state:
                    // An optional argument may be left out, and a state comes from the app, not
                    // from the page.
                    break;
            }
        }
        // The listener loopback_listen left would hold the wait for five minutes: that sign-in is
        // given up first, so the wait reaches its body and answers "not listening".
        if (command.name == "loopback_wait") invoke("loopback_finish", Json{{"ok", false}})->wait();
        auto box = invoke(std::string(command.name), args);
        if (command.mode == Mode::sync) {
            EXPECT_TRUE(box->answer().has_value()) << command.name;
        }
        const auto answer = box->wait();
        ASSERT_TRUE(answer.has_value()) << command.name;
        // Counted after the wait, so a second answer that had come by then would show as 2.
        EXPECT_EQ(box->count(), 1) << command.name;
        // A record's own module reads its members, and refuses an empty one the same way.
        const bool record_refused = std::ranges::any_of(command.params, [&](const Param& p) {
            return (p.kind == ArgKind::record || p.kind == ArgKind::record_list) &&
                   answer->text.starts_with(app_base::argument_failure_text(command.name, p.key, ""));
        });
        EXPECT_TRUE(reached_body(*answer) || record_refused) << command.name << ": " << answer->text;
        if (answer->text.ends_with(" is not available yet.")) {
            // A refusal of this kind has to be an error and has to name the command that was
            // called, not another one.
            EXPECT_EQ(*answer, Answer::error(not_available(command.name)));
        }
    }
}

// The commands that would reach the person's keyring, the system bus or the maker's download
// host meet the stand-ins SetUp put there instead.
TEST_F(RegistryTest, CommandsMeetStandInsForTheRealServices) {
    // Fatal, and placed first, so that no key is created below unless the default store really is
    // the one in memory.
    ASSERT_NE(dynamic_cast<platform::MemoryKeyStore*>(platform::make_default_key_store().get()), nullptr);
    struct Case {
        const char* command;
        Json args;
        Answer expected;
    };
    // The failed update check is an error with the feed's own status. The owner check that cannot
    // ask anybody is a successful call whose answer is false.
    const std::vector<Case> cases = {
        {"update_check", Json(), Answer::error("the update feed answered 404 Not Found")},
        {"biometric_verify", Json{{"reason", "x"}}, Answer::success("false")},
    };
    for (const Case& c : cases) EXPECT_EQ(answer_of(c.command, c.args), c.expected) << c.command;

    const Answer created = answer_of("device_key_create", Json());
    ASSERT_TRUE(created.ok) << created.text;
    // A created key stays pending in the stored state, and its tag is the name under which the key
    // store holds it.
    const auto tag = app_base::load_stored_or_default().pending_key;
    ASSERT_TRUE(tag.has_value());
    // Asks for the default store a second time and still finds the key, so the contents belong to
    // the process and not to one store object.
    const auto kept = platform::make_default_key_store()->read(platform::KeyStoreDeviceKeys::service, *tag);
    // Two questions: whether the read worked, and then whether it found an entry. A read that
    // finds nothing is no error.
    ASSERT_TRUE(kept.has_value()) << kept.error().text;
    EXPECT_TRUE(kept->has_value()) << "the device key is not in the memory store";
}

// A body that throws is answered with its command's abnormal-end text (or value), sync or async,
// and the registry serves the next call.
TEST_F(RegistryTest, ACommandThatThrowsAnswersItsAbnormalEnd) {
    // The shared text for commands without one of their own, such as state_get and terminal_write
    // at the end of the list.
    const std::string internal = "internal: Tavlin Zuzid could not finish that. Try again.";
    const std::string unfinished = "Tavlin Zuzid could not finish. Try again.";
    // Two of these are successes: a page asking for the biometric status or a verification gets a
    // plain "not available" or false instead of an error.
    const std::vector<std::pair<std::string, Answer>> cases = {
        {"agent_cleanup", Answer::error(unfinished)},
        {"biometric_status",
         Answer::success(R"({"available":false,"kind":"none","reason":"Could not ask the system."})")},
        {"biometric_verify", Answer::success("false")},
        {"device_key_commit", Answer::error(unfinished)},
        {"loopback_wait", Answer::error("the sign-in could not be waited for")},
        {"ssh_host_trust",
         Answer::error("unexpected_end: Tavlin Zuzid could not change the server. Try again.")},
        {"ssh_servers", Answer::error("Tavlin Zuzid could not read your servers. Try again.")},
        {"terminal_ai_run", Answer::error("run_failed: The command could not be run. Try again.")},
        {"terminal_ai_runs_tap", Answer::error("not_saved: The setting could not be saved. Try again.")},
        {"terminal_assist_models",
         Answer::error("assist_failed: The AI assistant did not answer. Try again.")},
        {"terminal_end", Answer::error("end_failed: The session could not be ended. Try again.")},
        {"terminal_open", Answer::error("ssh_failed: The terminal could not be opened. Try again.")},
        {"terminal_open_local", Answer::error("shell_failed: Your shell could not be started. Try again.")},
        {"terminal_palavine_local_end",
         Answer::error("end_failed: The shell could not be ended. Try again.")},
        {"terminal_palavine_local_set",
         Answer::error("not_saved: The setting could not be saved. Try again.")},
        {"terminal_status", Answer::error("not_enabled: The terminal could not be asked.")},
        {"terminal_suggestion_run",
         Answer::error("write_failed: The suggestion could not be run. Try again.")},
        {"state_get", Answer::error(internal)},
        {"terminal_write", Answer::error(internal)},
    };
    // One list for all cases, in the form "agent_cleanup,biometric_status,...," with a comma after
    // the last name too.
    std::string names;
    for (const auto& [name, answer] : cases) names += name + ",";
    ::setenv("TAVLIN_TEST_THROW_IN", names.c_str(), 1);
    for (const auto& [name, answer] : cases) {
        // An empty object is enough even for commands with required keys: the expected answer is
        // the abnormal end, not a refusal of the arguments.
        EXPECT_EQ(answer_of(name, Json::object()), answer) << name;
        // This command is not in the list, so it has to work although the variable is still set.
        EXPECT_EQ(answer_of("platform_target", Json()).ok, true) << "after " << name;
    }
    ::unsetenv("TAVLIN_TEST_THROW_IN");
}

TEST_F(RegistryTest, LoopbackAndLockStateAreBuiltHere) {
    EXPECT_TRUE(answer_of("loopback_listen", Json()).ok);
    // Ends the sign-in opened one line above, so no listener is left waiting after the test.
    EXPECT_EQ(answer_of("loopback_finish", Json{{"ok", false}}), Answer::success("null"));
    EXPECT_EQ(answer_of("agent_channel_lock_state", Json{{"unlocked", true}, {"seconds", 60}}),
              Answer::success("null"));
    // Read from the app and not from the answer, which is null either way: the command must have
    // changed the managed Channel.
    EXPECT_TRUE(agent_channel::vault_unlocked(app_));
}

// The argument cases of real commands: which calls are refused before the body, with which
// text, and which reach the body (here: the body's own refusal, or its answer).
TEST_F(RegistryTest, ArgumentsAreCheckedBeforeTheBody) {
    // A real command, its arguments, and either the reason for refusing them or the marker below.
    struct Case {
        const char* command;
        const char* args;  // JSON text; "" for a call without arguments
        std::string expected;
    };
    // Serves as a marker in the table: a case that expects this value is checked with reached_body
    // instead of being compared with a text.
    const std::string reaches_body;  // the call gets past its arguments to the body
    const auto refused = [](std::string_view command, std::string_view key, std::string_view reason) {
        return app_base::argument_failure_text(command, key, reason);
    };
    // The integer cases sit on the edges: 65535 passes and 70000 does not, and
    // 18446744073709551615 passes as the largest 64-bit value. In lists the refusal names the bad
    // element by its index from 0, so the second entry of env is `env[1]`. For an optional
    // argument, a missing key, a null and a call without arguments all pass, but a wrong type does
    // not.
    const std::vector<Case> cases = {
        {"diag_log", "{}",
         refused("diag_log", "line", "command diag_log is missing the required key `line`")},
        {"diag_log", "[1]",
         refused("diag_log", "line", "expected an object with the field `line`, found an array")},
        {"diag_log", R"({"line":null})", refused("diag_log", "line", "expected a string, found null")},
        {"terminal_resize", R"({"sessionId":"s","cols":70000,"rows":1})",
         refused("terminal_resize", "cols",
                 "expected an integer from 0 to 65535, found an integer out of range")},
        {"terminal_resize", R"({"sessionId":"s","cols":-1,"rows":1})",
         refused("terminal_resize", "cols", "expected an integer from 0 to 65535, found a negative integer")},
        {"terminal_resize", R"({"sessionId":"s","cols":65535,"rows":0})", reaches_body},
        // The first parameter that cannot be read is the one reported.
        {"terminal_resize", R"({"sessionId":5,"cols":70000})",
         refused("terminal_resize", "sessionId", "expected a string, found an integer")},
        {"clipboard_copy_secret", R"({"value":"v","clearAfterSeconds":2.5})",
         refused("clipboard_copy_secret", "clearAfterSeconds",
                 "expected an integer from 0 to 18446744073709551615, found a floating-point number")},
        {"clipboard_copy_secret", R"({"value":"v","clearAfterSeconds":0})", reaches_body},
        {"clipboard_copy_secret", R"({"value":"v","clearAfterSeconds":18446744073709551615})", reaches_body},
        {"agent_tools_set", R"({"on":"true"})",
         refused("agent_tools_set", "on", "expected a boolean, found a string")},
        {"agent_tools_set", R"({"on":1})",
         refused("agent_tools_set", "on", "expected a boolean, found an integer")},
        {"window_show", "{}", reaches_body},
        {"window_show", R"({"key":null})", reaches_body},
        {"window_show", "", reaches_body},
        {"window_show", R"({"key":7})", refused("window_show", "key", "expected a string, found an integer")},
        {"agent_disconnect", "", reaches_body},
        {"agent_browser_set", "{}", reaches_body},
        {"terminal_ai_run", R"({"session":"s","sessionId":"t","command":"ls"})", reaches_body},
        {"terminal_ai_run",
         R"({"session":"s","sessionId":"t","command":"ls","env":[{"var":"A","item":"i"},"B"]})",
         refused("terminal_ai_run", "env", "`env[1]`: expected an object, found a string")},
        {"local_cache_evict", R"({"itemId":"i","keep":["a",1]})",
         refused("local_cache_evict", "keep", "`keep[1]`: expected a string, found an integer")},
        {"local_item_save", R"({"item":"x"})",
         refused("local_item_save", "item", "expected an object, found a string")},
        {"agent_grants_migrate", R"({"grants":{}})",
         refused("agent_grants_migrate", "grants", "expected an array, found an object")},
        {"terminal_attach", R"({"sessionId":"s","onEvent":"x"})",
         refused("terminal_attach", "onEvent", "expected an event channel, found a string")},
        {"terminal_attach", R"({"sessionId":"s","onEvent":3})", reaches_body},
        // Members no parameter names are ignored.
        {"state_get", R"({"extra":true})", reaches_body},
        {"loopback_finish", R"({"ok":true,"extra":[]})", reaches_body},
    };
    for (const Case& c : cases) {
        // Empty text is not valid JSON, so a call without arguments is given as a null value
        // instead of being parsed.
        const Json args = std::string_view(c.args).empty() ? Json() : Json::parse(c.args);
        const Answer answer = answer_of(c.command, args);
        if (c.expected == reaches_body) {
            // What the body answers depends on the state it finds, so only the way to the body is
            // checked here.
            EXPECT_TRUE(reached_body(answer)) << c.command << " " << c.args << ": " << answer.text;
        } else {
            EXPECT_EQ(answer, Answer::error(c.expected)) << c.command << " " << c.args;
        }
    }
}

TEST_F(RegistryTest, CallCarryingBytesIsRefusedAtItsFirstArgument) {
    // A call can carry raw bytes in place of JSON, and no key can be read from those.
    EXPECT_EQ(answer_of("diag_log", Json(), "\x01\x02"),
              Answer::error(app_base::argument_failure_text("diag_log", "line",
                                                            app_base::bytes_argument_reason("line"))));
    // The key is optional here, and leaving it out is accepted elsewhere. Bytes are refused all
    // the same, since the call did carry something, only not in a readable form.
    EXPECT_EQ(answer_of("window_show", Json(), "bytes"),
              Answer::error(app_base::argument_failure_text("window_show", "key",
                                                            app_base::bytes_argument_reason("key"))));
    // A command that reads no argument never looks at them.
    EXPECT_TRUE(reached_body(answer_of("state_get", Json(), "bytes")));
}

TEST(RegistryState, StateThatIsNotManagedIsNamed) {
    // No state is managed at all, unlike in the fixture.
    App app(std::make_shared<HeadlessShell>());
    auto box = std::make_shared<AnswerBox>();
    auto call = page_call("loopback_listen", Json::object(), box);
    // The registry still takes the call, since the name is its own, and answers it with the
    // refusal.
    ASSERT_TRUE(handle_invoke(app, call));
    EXPECT_EQ(box->answer(), Answer::error(app_base::missing_state_text("loopback_listen", "Loopback")));
    // Spelled out besides the comparison with the builder, so that a change in the builder's
    // wording is noticed too.
    EXPECT_EQ(box->answer()->text, "state `Loopback` of command loopback_listen is not managed");
}

TEST(RegistryTexts, ArgumentFailureNamesKeyAndCommandBeforeTheReason) {
    EXPECT_EQ(
        app_base::argument_failure_text("diag_log", "line",
                                        app_base::missing_argument_reason("diag_log", "line")),
        "invalid argument `line` of command diag_log: command diag_log is missing the required key `line`");
    EXPECT_EQ(app_base::bytes_argument_reason("line"),
              "expected a value for the key `line`, but the call carried bytes");
}

// ---- how each argument type is read, through rows of probe commands that echo what they got ----

OrderedJson echo_value(const std::string& v) {
    // The overloads turn each argument type back into JSON, so a test can compare what the body
    // received with what was sent.
    return v;
}
OrderedJson echo_value(bool v) {
    return v;
}
OrderedJson echo_value(std::uint16_t v) {
    return v;
}
OrderedJson echo_value(std::uint64_t v) {
    return v;
}
OrderedJson echo_value(const std::vector<std::string>& v) {
    return v;
}
OrderedJson echo_value(const Json& v) {
    // Goes through text because the two JSON types keep their members differently. Json sorts them
    // by key, so {"b":1,"a":2} comes back as {"a":2,"b":1}, and the order in which they were sent
    // is lost.
    return OrderedJson::parse(v.dump());
}
OrderedJson echo_value(const std::vector<Json>& v) {
    // Wraps the list in one JSON array first, then takes the same way through text.
    return OrderedJson::parse(Json(v).dump());
}
OrderedJson echo_value(const platform::EventChannel& c) {
    // Only the number can be echoed; it goes into an object so that it is not mistaken for a plain
    // integer argument.
    return OrderedJson{{"channel", c.id}};
}
// An absent value comes back as null. This template has to stay below the overloads it calls: for
// a type such as bool, an overload declared later would not be found when the template is
// instantiated.
template <class T>
OrderedJson echo_value(const std::optional<T>& v) {
    return v ? echo_value(*v) : OrderedJson(nullptr);
}

// The body of the probe rows. Its parameter type T is what decides how the registry reads the
// argument.
template <class T>
CommandResult<OrderedJson> echo(T value) {
    return echo_value(value);
}

// Finds a probe row by the name of its argument type. The rows are static, so the reference stays
// valid after the return.
const Command& probe(std::string_view name) {
    static const std::vector<Command> rows = {
        command_row<&echo<std::string>>("text", Mode::sync, {"v"}),
        command_row<&echo<std::optional<std::string>>>("optional_text", Mode::sync, {"v"}),
        command_row<&echo<bool>>("boolean", Mode::sync, {"v"}),
        command_row<&echo<std::optional<bool>>>("optional_boolean", Mode::sync, {"v"}),
        command_row<&echo<std::uint16_t>>("u16", Mode::sync, {"v"}),
        command_row<&echo<std::uint64_t>>("u64", Mode::sync, {"v"}),
        command_row<&echo<std::vector<std::string>>>("text_list", Mode::sync, {"v"}),
        command_row<&echo<Json>>("record", Mode::sync, {"v"}),
        command_row<&echo<std::vector<Json>>>("record_list", Mode::sync, {"v"}),
        command_row<&echo<std::optional<std::vector<Json>>>>("optional_record_list", Mode::sync, {"v"}),
        command_row<&echo<platform::EventChannel>>("event_channel", Mode::sync, {"v"}),
    };
    for (const Command& row : rows)
        if (row.name == name) return row;
    // Reached only through a misspelt type name in a test; throwing fails that test instead of
    // calling some other row.
    throw std::logic_error("no probe " + std::string(name));
}

TEST_F(RegistryTest, EachArgumentTypeAcceptsItsJsonAndRefusesTheRest) {
    // One argument given to one probe; the type names both the row and, in a refusal, the command.
    struct Case {
        const char* type;
        const char* args;
        const char* answer;  // the echoed JSON, or the reason of the refusal
        bool ok;
    };
    // Integers are judged by how they are written, not by their value: 1.0 and 1e3 are refused as
    // floating-point numbers although both are whole. A record may also be an array, as the cases
    // with ["x",1] show, even though the refusal speaks of an object. A null is accepted only
    // where the type is optional.
    const std::vector<Case> cases = {
        {"text", R"({"v":"é"})", R"("é")", true},
        {"text", R"({"v":""})", R"("")", true},
        {"text", R"({"v":5})", "expected a string, found an integer", false},
        {"text", R"({})", "command text is missing the required key `v`", false},
        {"optional_text", R"({})", "null", true},
        {"optional_text", R"({"v":null})", "null", true},
        {"optional_text", R"({"v":"a"})", R"("a")", true},
        {"optional_text", R"({"v":false})", "expected a string, found a boolean", false},
        {"boolean", R"({"v":false})", "false", true},
        {"boolean", R"({"v":"true"})", "expected a boolean, found a string", false},
        {"boolean", R"({"v":null})", "expected a boolean, found null", false},
        {"optional_boolean", R"({})", "null", true},
        {"optional_boolean", R"({"v":true})", "true", true},
        {"optional_boolean", R"({"v":0})", "expected a boolean, found an integer", false},
        {"u16", R"({"v":0})", "0", true},
        {"u16", R"({"v":65535})", "65535", true},
        {"u16", R"({"v":65536})", "expected an integer from 0 to 65535, found an integer out of range",
         false},
        {"u16", R"({"v":70000})", "expected an integer from 0 to 65535, found an integer out of range",
         false},
        {"u16", R"({"v":-1})", "expected an integer from 0 to 65535, found a negative integer", false},
        {"u16", R"({"v":2.5})", "expected an integer from 0 to 65535, found a floating-point number", false},
        {"u16", R"({"v":1.0})", "expected an integer from 0 to 65535, found a floating-point number", false},
        {"u16", R"({"v":"1"})", "expected an integer from 0 to 65535, found a string", false},
        {"u64", R"({"v":18446744073709551615})", "18446744073709551615", true},
        {"u64", R"({"v":-1})", "expected an integer from 0 to 18446744073709551615, found a negative integer",
         false},
        {"u64", R"({"v":1e3})",
         "expected an integer from 0 to 18446744073709551615, found a floating-point number", false},
        {"text_list", R"({"v":[]})", "[]", true},
        {"text_list", R"({"v":["a","b"]})", R"(["a","b"])", true},
        {"text_list", R"({"v":["a",1]})", "`v[1]`: expected a string, found an integer", false},
        {"text_list", R"({"v":"a"})", "expected an array, found a string", false},
        {"record", R"({"v":{"b":1,"a":2}})", R"({"a":2,"b":1})", true},
        {"record", R"({"v":null})", "expected an object, found null", false},
        {"record_list", R"({"v":[{"a":1}]})", R"([{"a":1}])", true},
        {"record", R"({"v":["x",1]})", R"(["x",1])", true},
        {"record_list", R"({"v":[{"a":1},["b"]]})", R"([{"a":1},["b"]])", true},
        {"record_list", R"({"v":[{"a":1},3]})", "`v[1]`: expected an object, found an integer", false},
        {"optional_record_list", R"({})", "null", true},
        {"optional_record_list", R"({"v":null})", "null", true},
        {"optional_record_list", R"({"v":[{}]})", "[{}]", true},
        {"optional_record_list", R"({"v":{}})", "expected an array, found an object", false},
        {"event_channel", R"({"v":9})", R"({"channel":9})", true},
        {"event_channel", R"({"v":-9})", "expected an event channel, found a negative integer", false},
    };
    for (const Case& c : cases) {
        const Command& row = probe(c.type);
        auto box = std::make_shared<AnswerBox>();
        auto call = page_call(c.type, Json::parse(c.args), box);
        // Goes past the lookup by name, because the probe rows are not in the command table.
        dispatch(row, app_, call);
        const Answer expected = c.ok ? Answer::success(c.answer)
                                     : Answer::error(app_base::argument_failure_text(c.type, "v", c.answer));
        EXPECT_EQ(box->answer(), expected) << c.type << " " << c.args;
    }
}

// Neither byte can occur in UTF-8, so the text cannot be written as a JSON string.
CommandResult<std::string> not_utf8() {
    return std::string("\xff\xfe");
}

// Written with "zeta" first, so an answer sorted by key would be told apart.
CommandResult<OrderedJson> members_out_of_key_order() {
    OrderedJson answer = OrderedJson::object();
    answer["zeta"] = 1;
    answer["alpha"] = OrderedJson::array({true, nullptr});
    return answer;
}

TEST_F(RegistryTest, AnswerThatIsNotJsonTextIsTheWritersFailure) {
    const Command row = command_row<&not_utf8>("bad_text", Mode::sync);
    auto box = std::make_shared<AnswerBox>();
    auto call = page_call("bad_text", Json(), box);
    dispatch(row, app_, call);
    ASSERT_TRUE(box->answer().has_value());
    // The wording belongs to the JSON writer, so only a failure with some text is asked for. The
    // body itself succeeded; it is the writing of its answer that failed.
    EXPECT_FALSE(box->answer()->ok);
    EXPECT_FALSE(box->answer()->text.empty());
}

TEST_F(RegistryTest, SuccessIsCompactJsonInDeclarationOrder) {
    const Command row = command_row<&members_out_of_key_order>("ordered", Mode::sync);
    auto box = std::make_shared<AnswerBox>();
    auto call = page_call("ordered", Json(), box);
    dispatch(row, app_, call);
    // Compared as text, so both the order of the members and the missing blanks count.
    EXPECT_EQ(box->answer(), Answer::success(R"({"zeta":1,"alpha":[true,null]})"));
}

// Where the body found its text, and what it answers: JSON text it wrote itself.
const char* text_seen_at = nullptr;
CommandResult<JsonText> hand_over(std::string text) {
    // Kept only for comparing addresses. The string ends with the call, so the pointer must not be
    // read through afterwards.
    text_seen_at = text.data();
    // The blank after the colon is there to be noticed: the compact writer would leave it out.
    return JsonText{R"({"length": )" + std::to_string(text.size()) + "}"};
}

TEST_F(RegistryTest, TextIsHandedOverAndWrittenAnswersPassAsTheyAre) {
    const Command row = command_row<&hand_over>("hand_over", Mode::sync, {"text"});
    auto box = std::make_shared<AnswerBox>();
    // Long enough to live outside the string object, as a file's content in base64 does.
    auto call = page_call("hand_over", Json{{"text", std::string(4096, 'A')}}, box);
    // Taken by reference from the call's own JSON and before the dispatch; a copy would have
    // another address and prove nothing. A short string would not do either, as its characters sit
    // inside the object and a move copies them.
    const char* held_at = call.args["text"].get_ref<const std::string&>().data();
    dispatch(row, app_, call);
    // The body got the call's own buffer: no second copy of the text was made.
    EXPECT_EQ(text_seen_at, held_at);
    // What is left behind after the move, so a command's text cannot be read from the call a
    // second time.
    EXPECT_EQ(call.args["text"], "");
    // Not parsed and written again: the space stays.
    EXPECT_EQ(box->answer(), Answer::success(R"({"length": 4096})"));
}

// ---- async commands ----

// Holds async probe bodies until the test lets each one go by name.
struct Gate {
    // Guards both sets, which the bodies and the test touch from different threads.
    std::mutex mutex;
    std::condition_variable changed;
    // Names of the bodies that have begun. As a set it counts different names, so two calls need
    // two names.
    std::set<std::string> entered;
    std::set<std::string> released;

    // Called by a body: it reports itself first, then waits. The wait checks the set, so a release
    // given before the body arrived is not lost.
    void pass(const std::string& name) {
        std::unique_lock lock(mutex);
        entered.insert(name);
        changed.notify_all();
        changed.wait(lock, [&] { return released.contains(name); });
    }
    // Called by the test, to know that bodies are running without sleeping for some guessed time.
    void await_entered(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered.size() >= n; });
    }
    // Clears what an earlier test left. To be called while no body waits at the gate, since that
    // body's release would be wiped out with the rest.
    void reset() {
        std::lock_guard lock(mutex);
        entered.clear();
        released.clear();
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex);
        released.insert(name);
        // Wakes all, because bodies and test wait on the same condition for different things;
        // waking one could pick the wrong waiter.
        changed.notify_all();
    }
};
// Global, since a command row takes a plain function as its template argument and such a function
// cannot capture the gate.
Gate gate;

// Answers its own name once let go, so each box shows which call it belongs to.
CommandResult<std::string> gated(std::string name) {
    gate.pass(name);
    return name;
}

// Dispatches a "first" and then a "second" call of a gated row of the given mode; answers their
// boxes.
std::pair<std::shared_ptr<AnswerBox>, std::shared_ptr<AnswerBox>> dispatch_two_gated(Mode mode, App& app) {
    // Has to come before the dispatches: names released in an earlier test would let these bodies
    // straight through.
    gate.reset();
    // Static, because the bodies may still be running when this function has returned.
    static const Command async_row = command_row<&gated>("gated", Mode::async, {"name"});
    static const Command serial_row = command_row<&gated>("gated", Mode::serial, {"name"});
    const Command& row = mode == Mode::serial ? serial_row : async_row;
    auto first = std::make_shared<AnswerBox>();
    auto second = std::make_shared<AnswerBox>();
    auto first_call = page_call("gated", Json{{"name", "first"}}, first);
    auto second_call = page_call("gated", Json{{"name", "second"}}, second);
    // The order of these two lines is the order sent, which the serial test relies on.
    dispatch(row, app, first_call);
    dispatch(row, app, second_call);
    return {first, second};
}

TEST_F(RegistryTest, AsyncCommandsReturnAtOnceAndAnswerInAnyOrderOnceEach) {
    // Coming back at all shows that dispatch does not wait: both bodies stop at the gate, and
    // nobody has released them yet.
    const auto [first, second] = dispatch_two_gated(Mode::async, app_);
    // Both bodies are running and neither has answered: dispatch did not wait for them.
    gate.await_entered(2);
    EXPECT_FALSE(first->answer().has_value());
    EXPECT_FALSE(second->answer().has_value());

    // The later call is let go first, and its answer must come while the earlier one still waits.
    gate.release("second");
    EXPECT_EQ(second->wait(), Answer::success(R"("second")"));
    EXPECT_FALSE(first->answer().has_value());
    gate.release("first");
    EXPECT_EQ(first->wait(), Answer::success(R"("first")"));
    // Counted after both waits, so each box has had its answer by then.
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);
}

TEST_F(RegistryTest, SerialCommandsReturnAtOnceAndRunInTheOrderSent) {
    const auto [first, second] = dispatch_two_gated(Mode::serial, app_);
    // The first body holds the queue; the second waits behind it and has not even begun.
    gate.await_entered(1);
    // Released early on purpose. Were the second body able to begin, it would pass the gate at
    // once, and its name or its answer would show in the checks below.
    gate.release("second");
    EXPECT_FALSE(first->answer().has_value());
    {
        // The set is read directly here, so the test has to take the lock that the bodies take.
        std::lock_guard lock(gate.mutex);
        EXPECT_EQ(gate.entered, std::set<std::string>{"first"});
    }
    EXPECT_FALSE(second->answer().has_value());
    gate.release("first");
    // Releasing the first is enough for both: its end frees the queue, and the second finds its
    // release already given.
    EXPECT_EQ(first->wait(), Answer::success(R"("first")"));
    EXPECT_EQ(second->wait(), Answer::success(R"("second")"));
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);
}

TEST_F(RegistryTest, AsyncArgumentFailureIsAnsweredFromTheTask) {
    // The 2.5 cannot be read as a whole number of seconds. Unlike for a sync command, the refusal
    // need not be there when invoke returns, so the test waits for it.
    auto box = invoke("clipboard_copy_secret", Json{{"value", "v"}, {"clearAfterSeconds", 2.5}});
    const auto answer = box->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(box->count(), 1);
}

}  // namespace
}  // namespace tavlin::app
