/*
 * Feeds custom-scheme links to parse_non_web_url and compares the serialised href with a fixed
 * table, then with what Node's URL class gives for the same strings. The second half passes the
 * accepted inputs through a JSON file in a temporary folder and reads the answers back from a
 * pipe. It is skipped where node is absent, after the table has been checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/url.hpp"
#include "support/temp_home.hpp"

namespace tavlin {
namespace {

TEST(NonWebUrl, SerialisesAsTheUrlStandardDoes) {
    struct Case {
        std::string_view in;
        std::string_view href;  // empty: not read
    };
    // In the first row the scheme is lowercased, "./x/../" folds away, and the space and quotes
    // become %20 and %22. A port of 99999 is above 65535, so that link is refused.
    const Case cases[] = {
        {"CURSOR://anysphere.cursor-deeplink/mcp/./x/../install?a b=\"1\"#f g",
         "cursor://anysphere.cursor-deeplink/mcp/install?a%20b=%221%22#f%20g"},
        {"  vscode:mcp/install?{\"name\":\"v\"}\n", "vscode:mcp/install?{%22name%22:%22v%22}"},
        {"vscode:mcp/in\tstall?%7B", "vscode:mcp/install?%7B"},
        {"cursor://Host:99/p", "cursor://Host:99/p"},
        {"cursor://h\xC3\xA9/p", "cursor://h%C3%A9/p"},
        {"cursor://a b/p", ""},
        {"cursor://h:99999/p", ""},
        {"x://us er:p:w@h/", "x://us%20er:p%3Aw@h/"},
        {"x:/a/../b", "x:/b"},
        {"file:///etc", ""},
        {"https://tavlin.ai/", ""},
        {"1x:y", ""},
        {"no-colon", ""},
    };
    for (const auto& c : cases) {
        const auto link = parse_non_web_url(c.in);
        EXPECT_EQ(link ? link->href : "", c.href) << c.in;
    }

    // Node's URL, an independent reader of the standard, serialises every accepted one alike.
    const char* node = "/usr/bin/node";
    if (::access(node, X_OK) != 0) GTEST_SKIP() << "node is not installed";
    nlohmann::json inputs = nlohmann::json::array();
    // Refused inputs stay out: new URL throws on one such as "no-colon", which would end the
    // script before it answers for the others.
    for (const auto& c : cases)
        if (!c.href.empty()) inputs.push_back(std::string(c.in));
    const test_support::TempDir temp("tavlin-non-web-url-");
    // The unnamed stream closes at the end of the statement, so the file is whole before node
    // opens it.
    std::ofstream(temp.path() / "inputs.json") << inputs.dump();
    std::ofstream(temp.path() / "check.js")
        << "const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "process.stdout.write(JSON.stringify(inputs.map((s) => new URL(s).href)));\n";
    const std::string command = std::string(node) + " " + (temp.path() / "check.js").string() + " " +
                                (temp.path() / "inputs.json").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);
    const auto answers = nlohmann::json::parse(output);
    ASSERT_EQ(answers.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(parse_non_web_url(inputs[i].get<std::string>())->href, answers[i].get<std::string>())
            << inputs[i];
}

}  // namespace
}  // namespace tavlin
