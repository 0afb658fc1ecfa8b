/*
 * Checks the JSON exchanged for an AI run in both directions, without a session or a network. Two
 * tests feed hand-built answers to read_ai_run_answer: one asks which shapes it accepts, the other
 * which values end up in AiRunReleased, AiRunPending and AiRunAdmitted. The last test goes the
 * other way and compares the bodies that ai_run_execute_body and ai_run_report_body build from
 * plain structs. Most shape cases start from one valid answer and change a single place in a copy
 * of it.
 */
#include "terminal_safety/ai_run_exchange.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavlin::terminal_safety {
namespace {

// The digest "abc" is good enough for read_ai_run_answer, so the reader does not ask for a real
// SHA-256 text. Comparing the digest with the command is the work of run_ai_command.
Json server_target() {
    return {{"kind", "server"},          {"ssh_host", "deploy@web"}, {"host", "10.0.0.5"},   {"port", 22},
            {"anchor_item_id", "srv-1"}, {"command_sha256", "abc"},  {"vars", Json::array()}};
}

Json released_answer() {
    Json target = server_target();
    target["vars"] = Json::array({{{"var", "HF_TOKEN"}, {"item_id", "it-1"}, {"field", "password"}}});
    return {{"released", true}, {"release_id", "rel-1"}, {"target", target}, {"sealed", {{"aad", "x"}}}};
}

TEST(AiRunExchange, ReadsEachAnswerOnlyInItsDocumentedShape) {
    // The answer comes in by value, so each case changes its own copy. Indexing by JSON pointer
    // also creates a member that is not there yet, which is how host_fingerprint and "released"
    // get in.
    const auto with = [](Json answer, const std::string& pointer, Json value) {
        answer[Json::json_pointer(pointer)] = std::move(value);
        return answer;
    };
    Json no_instruction = {{"state", "approval_required"}, {"approval_id", "x"}};
    Json admitted = {{"admitted", true}, {"tapped", false}, {"target", {{"kind", "local"}}}};
    struct Case {
        const char* name;
        Json answer;
        bool accepted;
    };
    // Limits are tried on both sides: a release id of 64 bytes passes and 65 fails, port 65535
    // passes and 0, -1 and 65536 fail. The port has to be a JSON integer, so 22.0 is refused
    // although it compares equal to 22. The fingerprint prefix is case-sensitive, and nothing has
    // to follow it.
    const Case cases[] = {
        {"released", released_answer(), true},
        {"release id of 64 bytes", with(released_answer(), "/release_id", std::string(64, 'r')), true},
        {"release id of 65 bytes", with(released_answer(), "/release_id", std::string(65, 'r')), false},
        {"no sealed",
         [] {
             Json a = released_answer();
             a.erase("sealed");
             return a;
         }(),
         false},
        {"a variable without field",
         with(released_answer(), "/target/vars/0", Json{{"var", "A"}, {"item_id", "i"}}), false},
        {"no anchor",
         [] {
             Json a = released_answer();
             a["target"].erase("anchor_item_id");
             return a;
         }(),
         false},
        {"admitted", admitted, true},
        {"tapped yes", with(admitted, "/tapped", "yes"), false},
        {"admitted without target",
         [&] {
             Json a = admitted;
             a.erase("target");
             return a;
         }(),
         false},
        {"pending without instruction", no_instruction, true},
        {"approval id of 65 bytes", with(no_instruction, "/approval_id", std::string(65, 'a')), false},
        {"released false falls to the state", with(no_instruction, "/released", false), true},
        {"nothing known", Json{{"state", "done"}}, false},
        {"not an object", Json::array(), false},
        {"port 22.0", with(released_answer(), "/target/port", 22.0), false},
        {"port \"22\"", with(released_answer(), "/target/port", "22"), false},
        {"port 0", with(released_answer(), "/target/port", 0), false},
        {"port -1", with(released_answer(), "/target/port", -1), false},
        {"port 65536", with(released_answer(), "/target/port", 65536), false},
        {"port 65535", with(released_answer(), "/target/port", 65535), true},
        {"fingerprint null", with(released_answer(), "/target/host_fingerprint", nullptr), true},
        {"fingerprint SHA256: alone", with(released_answer(), "/target/host_fingerprint", "SHA256:"), true},
        {"fingerprint sha256:x", with(released_answer(), "/target/host_fingerprint", "sha256:x"), false},
        {"kind remote", with(released_answer(), "/target/kind", "remote"), false},
        {"ssh host of 301 bytes", with(released_answer(), "/target/ssh_host", std::string(301, 'h')), false},
    };
    for (const auto& c : cases) {
        const auto read = read_ai_run_answer(c.answer);
        EXPECT_EQ(read.has_value(), c.accepted) << c.name;
        // error() may be read only from a result that holds an error. A case accepted by mistake
        // has already been reported by the check above.
        if (!c.accepted && !read) {
            EXPECT_EQ(read.error(),
                      failure("unexpected_answer", "Corvane's answer is not the documented shape"))
                << c.name;
        }
    }
}

TEST(AiRunExchange, KeepsWhatTheAnswerSays) {
    const auto released = read_ai_run_answer(released_answer());
    ASSERT_TRUE(released.has_value());
    const auto& r = std::get<AiRunReleased>(*released);
    EXPECT_EQ(r.release_id, "rel-1");
    // The leading false marks a target that is not this computer.
    EXPECT_EQ(r.target, (RunTarget{false, "deploy@web", "10.0.0.5", 22, std::nullopt}));
    EXPECT_EQ(r.vars, (std::vector<ReleasedVar>{{"HF_TOKEN", "it-1", "password"}}));
    EXPECT_EQ(r.anchor_item_id, "srv-1");
    EXPECT_EQ(r.sealed, (Json{{"aad", "x"}}));
    const auto pending = read_ai_run_answer(Json{{"state", "approval_required"}, {"approval_id", "x"}});
    // An instruction left out by the answer is read as empty text, not as a failure.
    EXPECT_EQ(std::get<AiRunPending>(*pending).instruction, "");
    // A default RunTarget stands for this computer, so a target of kind "local" compares equal to
    // it.
    EXPECT_EQ(
        std::get<AiRunAdmitted>(
            *read_ai_run_answer(Json{{"admitted", true}, {"tapped", true}, {"target", {{"kind", "local"}}}}))
            .target,
        RunTarget{});
}

TEST(AiRunExchange, BuildsTheBodies) {
    // Without a session id the body says "local": true. Unset optionals and an empty variable list
    // leave no key behind, not even a null.
    AiRunExecuteRequest local{"ls", "panel", true, std::nullopt, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(ai_run_execute_body(local),
              (Json{{"command", "ls"}, {"origin", "panel"}, {"confirmed", true}, {"local", true}}));
    // With a session id the body carries session_id and no "local" key, and each binding becomes
    // an object with "var" and "item".
    AiRunExecuteRequest server{"printenv A", "panel_web", false, "t-1", {{"A", "hf"}}, "pk", "ap"};
    EXPECT_EQ(ai_run_execute_body(server), (Json{{"command", "printenv A"},
                                                 {"origin", "panel_web"},
                                                 {"confirmed", false},
                                                 {"session_id", "t-1"},
                                                 {"env", {{{"var", "A"}, {"item", "hf"}}}},
                                                 {"public_key", "pk"},
                                                 {"approval_id", "ap"}}));

    struct Case {
        AiRunReport report;
        Json body;
    };
    // Exit codes are held within 0 to 255, so 300 is reported as 255 and -4 as 0. A given reason
    // wins over a run that started; a run that did not start and has no reason is reported as
    // "refused".
    const Case cases[] = {
        {{"r", "i", true, 3, std::nullopt}, {{"outcome", "ran"}, {"exit_code", 3}}},
        {{"r", "i", true, 300, std::nullopt}, {{"outcome", "ran"}, {"exit_code", 255}}},
        {{"r", "i", true, -4, std::nullopt}, {{"outcome", "ran"}, {"exit_code", 0}}},
        {{"r", "i", false, 0, std::nullopt}, {{"outcome", "failed"}, {"reason", "refused"}}},
        {{"r", "i", true, 0, "timeout"}, {{"outcome", "failed"}, {"reason", "timeout"}}},
    };
    for (const auto& c : cases) {
        Json expected = {{"step", "result"}, {"release_id", "r"}, {"item_id", "i"}};
        expected.update(c.body);
        EXPECT_EQ(ai_run_report_body(c.report), expected);
    }
}

}  // namespace
}  // namespace tavlin::terminal_safety
