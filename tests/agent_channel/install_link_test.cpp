/*
 * Checks which editor install links are let through: those whose entry starts this very program
 * with the one argument mcp, or names an accepted https address of the service. Helpers build the
 * two link forms, a Base64 config for Cursor and percent-encoded JSON for VS Code, and a table
 * marks each link as accepted or refused. The last test follows a link on to the headless shell,
 * which records the open and can be told to fail it.
 */
#include <gtest/gtest.h>

#include "agent_channel/agent_configs.hpp"
#include "agent_channel/connect.hpp"
#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "platform/headless/headless_shell.hpp"

namespace tavlin::agent_channel {
namespace {

// An entry's command must equal this path whole; the same file name in another directory is
// refused.
constexpr std::string_view exe = "/opt/tavlin/bin/tavlin-vault";

std::string b64(std::string_view json) {
    return base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::string pct(std::string_view text) {
    std::string out;
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Made unsigned first, as isalnum is undefined for negative values and the digits are
        // picked by the upper and lower four bits: byte 0xC3 gives C and 3.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string cursor(std::string_view config_json, std::string_view name = "tavlin-vault") {
    std::string config = b64(config_json);
    std::string carried;
    for (const char c : config) carried += c == '+' ? std::string("%2B") : std::string(1, c);
    return "cursor://anysphere.cursor-deeplink/mcp/install?name=" + std::string(name) + "&config=" + carried;
}

// Refused links stay close to accepted ones: an extra argument, a query, a user part, a final
// slash, http for https. Even an empty env refuses a local entry, whereas an http entry may carry
// empty headers.
TEST(InstallLink, AcceptsOnlyThisVaultsEntries) {
    // The Cursor entry has no name, since that form carries it in the link's query; the VS Code
    // entry holds name and type in the JSON itself.
    const std::string local = std::string(R"({"command":")") + std::string(exe) + R"(","args":["mcp"]})";
    const std::string vs_local = std::string(R"({"name":"tavlin-vault","type":"stdio","command":")") +
                                 std::string(exe) + R"(","args":["mcp"]})";
    struct Case {
        std::string href;
        bool accepted;
    };
    const Case cases[] = {
        {cursor(local), true},
        {cursor(R"({"url":"https://api.tavlin.ai/mcp/credentials"})"), true},
        {cursor(std::string(R"({"command":")") + std::string(exe) + R"(","args":["mcp","x"]})"), false},
        {cursor(std::string(R"({"command":")") + std::string(exe) + R"(","args":["mcp"],"env":{}})"), false},
        {cursor(R"({"command":"/usr/local/bin/tavlin-vault","args":["mcp"]})"), false},
        {cursor(local, ""), false},
        {"cursor://anysphere.cursor-deeplink/mcp/install?config=" + b64(local), false},
        {"cursor://other/mcp/install?name=v&config=" + b64(local), false},
        {cursor(R"({"url":"https://api.tavlin.ai/mcp/credentials?x=1"})"), false},
        {cursor(R"({"url":"https://u@api.tavlin.ai/mcp/credentials"})"), false},
        {cursor(R"({"url":"https://api.tavlin.ai/mcp/credentials/"})"), false},
        {cursor(R"({"name":"x"})"), false},
        {cursor("[1]"), false},
        {"vscode:mcp/install?" + pct(vs_local), true},
        {"vscode:mcp/install?" +
             pct(R"({"name":"v","type":"http","url":"https://vault.tavlin.ai/mcp/credentials","headers":{}})"),
         true},
        {"vscode:mcp/install?" +
             pct(R"({"name":"v","type":"http","url":"http://vault.tavlin.ai/mcp/credentials"})"),
         false},
        {"vscode:mcp/install?" +
             pct(R"({"name":"v","type":"http","url":"https://evil.example/mcp/credentials"})"),
         false},
        {"vscode:mcp/install?" +
             pct(R"({"name":"v","type":"http","url":"https://tavlin.ai/mcp/credentials?q"})"),
         false},
        {"vscode:mcp/install?" +
             pct(R"({"name":"","type":"http","url":"https://tavlin.ai/mcp/credentials"})"),
         false},
        {"vscode:mcp/install?" + pct(std::string(R"({"name":"v","type":"stdio","command":")") +
                                     std::string(exe) + R"(","args":["mcp"],"env":{}})"),
         false},
        {"vscode:mcp/install?" +
             pct(R"({"name":"v","type":"sse","url":"https://tavlin.ai/mcp/credentials"})"),
         false},
        {"vscode:mcp/install?" + pct(vs_local) + "%4", false},
        {"vscode:mcp/install?" + pct(vs_local) + "%zz", false},
        {"vscode://mcp/install?" + pct(vs_local), false},
        {"vscode:mcp/other?" + pct(vs_local), false},
        {"zed:mcp/install?" + pct(vs_local), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_install_link(c.href, exe, remote_entry_hosts()).has_value(), c.accepted) << c.href;
    // Without this program's path no local entry passes.
    EXPECT_FALSE(check_install_link(cursor(local), "", remote_entry_hosts()));
}

TEST(InstallLink, PlusStaysInTheVsCodeQueryAndIsABlankInCursorForm) {
    // "+" is no escape in the VS Code query: the JSON keeps it.
    const std::string query = R"({"name":"a+b","type":"http","url":"https://tavlin.ai/mcp/credentials"})";
    // The query is passed unencoded here. The answer is the link in parsed form: its quotes become
    // %22, while the braces and the + stay.
    const auto vs = check_install_link("vscode:mcp/install?" + query, exe, remote_entry_hosts());
    ASSERT_TRUE(vs);
    EXPECT_EQ(*vs,
              "vscode:mcp/install?{%22name%22:%22a+b%22,%22type%22:%22http%22,%22url%22:%22https://tavlin.ai/"
              "mcp/credentials%22}");
    // A Cursor config whose Base64 holds "+" must carry it as %2B: a bare "+" is read as a blank.
    constexpr std::string_view tilde_exe = "/opt/~tavlin/tavlin-vault";
    const std::string local =
        std::string(R"({"command":")") + std::string(tilde_exe) + R"(","args":["mcp"]})";
    const std::string config = b64(local);
    // Guards the premise of the refusal below. The + comes from the tilde: it stands at offset 17
    // of the JSON, the third byte of its Base64 group, and the low six bits of 0x7E, 111110,
    // encode as +. A path that shifts the tilde can lose it.
    ASSERT_NE(config.find('+'), std::string::npos);
    EXPECT_FALSE(check_install_link("cursor://anysphere.cursor-deeplink/mcp/install?name=v&config=" + config,
                                    tilde_exe, remote_entry_hosts()));
    EXPECT_TRUE(check_install_link(cursor(local), tilde_exe, remote_entry_hosts()));
}

TEST(InstallLink, OpensOnceOrAnswersTheOpenersFailure) {
    auto shell = std::make_shared<platform::headless::HeadlessShell>();
    platform::App app(shell);
    // The install command checks against the path of the running program, which here is the test
    // binary, so exe would not match.
    const std::string program = current_exe_text();
    ASSERT_FALSE(program.empty());
    // The helper writes the path with its own quotes, which is why the text around it has none; a
    // backslash in the path stays valid JSON.
    const std::string link =
        cursor(std::string(R"({"command":)") + *json_string_literal(program) + R"(,"args":["mcp"]})");
    ASSERT_TRUE(agent_app_install(app, link));
    const auto opened = shell->records_of(platform::headless::Op::open);
    ASSERT_EQ(opened.size(), 1u);
    // The parsed form of the link is opened, not the text as it was given.
    EXPECT_EQ(opened[0].target, parse_non_web_url(link)->href);

    EXPECT_EQ(agent_app_install(app, "vscode:mcp/install?{}").error().text(),
              "That is not an install link for this vault.");
    shell->fail(platform::headless::Op::open, "Cursor is not installed.");
    EXPECT_EQ(agent_app_install(app, link).error().text(), "Cursor is not installed.");
    // Two for three calls: the refused link never reached the shell, while the open that failed is
    // recorded as well.
    EXPECT_EQ(shell->records_of(platform::headless::Op::open).size(), 2u);
}

}  // namespace
}  // namespace tavlin::agent_channel
