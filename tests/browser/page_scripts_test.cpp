/*
 * Checks the texts that are run in the page: the two scripts with the marker put in, the source
 * joined from them, and the function wrapped round that source for each step. The expected texts
 * are built here from the same pieces and compared byte for byte, so a change of order or line
 * ends shows. Each step may be asked only of the builder of its own kind. Where a Node program is
 * configured, the assembled texts also go through its syntax check.
 */
#include "browser/page_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::browser {
namespace {

// Has the length and prefix of a marker the driver makes, but is fixed so that whole texts can be
// compared.
const std::string kMarker = "data-0123456789abcdef0123456789abcdef";

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    // Moves on by one character after a find, so overlapping finds count too: "aa" is in "aaa"
    // twice.
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(PageScripts, EachScriptCarriesThePlaceholderOnce) {
    for (const auto script : {fill_script(), guard_script()}) {
        EXPECT_EQ(count(script, "\"data-tavlin-bridge\""), 1u);
        const std::string marked = with_marker(script, kMarker);
        EXPECT_EQ(count(marked, "\"data-tavlin-bridge\""), 0u);
        EXPECT_EQ(count(marked, "\"" + kMarker + "\""), 1u);
        // The marker has 37 characters and the placeholder 18, so each script grows by exactly 19
        // and nothing else was lost or added.
        EXPECT_EQ(marked.size(),
                  script.size() + kMarker.size() - std::string_view("data-tavlin-bridge").size());
    }
}

TEST(PageScripts, OnlyTheFirstPlaceholderIsReplaced) {
    EXPECT_EQ(with_marker("a=\"data-tavlin-bridge\";b=\"data-tavlin-bridge\";", "data-x"),
              "a=\"data-x\";b=\"data-tavlin-bridge\";");
    // Unquoted, it is no placeholder.
    EXPECT_EQ(with_marker("data-tavlin-bridge", "data-x"), "data-tavlin-bridge");
}

TEST(PageScripts, SourceAndFunctionTextsAreAssembledByteForByte) {
    const std::string fill = with_marker(fill_script(), kMarker);
    const std::string guard = with_marker(guard_script(), kMarker);
    // TAVLIN_ROOT has to come first: the function texts below call TAVLIN_DOCUMENT and
    // TAVLIN_FIELD on it.
    const std::string source = "const TAVLIN_ROOT={};\n" + fill + "\n" + guard + "\n";
    EXPECT_EQ(page_script_source(kMarker), source);
    // The leading comment is relied on elsewhere: the scripted tab in the page driver tests reads
    // the step from it at a fixed offset.
    EXPECT_EQ(document_function("detect", kMarker).value(),
              "/*tavlin-bridge:detect*/function(arg){" + source +
                  "return TAVLIN_ROOT.TAVLIN_DOCUMENT(this,\"detect\",arg);}");
    EXPECT_EQ(field_function("held", kMarker).value(),
              "/*tavlin-bridge:held*/function(arg){" + source +
                  "return TAVLIN_ROOT.TAVLIN_FIELD(this,\"held\",arg);}");
    EXPECT_EQ(marker_selector(kMarker, "password"), "[" + kMarker + "=\"password\"]");
}

TEST(PageScripts, StepsOfTheOtherKindOrUnknownAreRefused) {
    const std::string expected_list =
        "the desktop drives the steps location, detect, probe, clear, cleanup, origin, factor, focus, "
        "submit, look, "
        "held, set_value; not ";
    struct Case {
        std::string step;
        bool document;
        std::string refused_as;
    };
    // The refused name is quoted and escaped, so a line break in it cannot break the message.
    // insert_text is an operation of the driver, but the step it runs is called set_value.
    const Case cases[] = {
        {"set_value", true, "\"set_value\""},
        {"insert_text", false, "\"insert_text\""},
        {"focus", true, "\"focus\""},
        {"detect", false, "\"detect\""},
        {"", true, "\"\""},
        {"a\"b\\c\n", false, "\"a\\\"b\\\\c\\n\""},
    };
    for (const auto& c : cases) {
        const auto made = c.document ? document_function(c.step, kMarker) : field_function(c.step, kMarker);
        ASSERT_FALSE(made) << c.step;
        EXPECT_EQ(made.error().code, "invalid_arguments");
        EXPECT_EQ(made.error().message, expected_list + c.refused_as);
    }
    EXPECT_EQ(unknown_step("insert_text").message, expected_list + "\"insert_text\"");
    for (const auto step : document_steps) EXPECT_EQ(step_kind(step), StepKind::document);
    for (const auto step : field_steps) EXPECT_EQ(step_kind(step), StepKind::field);
}

#ifdef TAVLIN_NODE_PROGRAM
// node --check reads the text as a script: the source as it is, a function text in parentheses.
void expect_node_accepts(const std::string& text, const std::string& name) {
    test_support::TempDir dir("tavlin-page-scripts-");
    const auto path = dir.path() / (name + ".js");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before Node reads it.
    std::ofstream(path) << text;
    process::Launch launch;
    launch.argv = {TAVLIN_NODE_PROGRAM, "--check", path.string()};
    launch.environment = process::environment_with({});
    launch.err = process::Stdio::pipe;
    auto child = process::spawn(launch);
    ASSERT_TRUE(child) << name;
    process::Output output;
    // The pipe is emptied before the wait; a child blocked on a full pipe would never exit.
    ASSERT_TRUE(process::drain(*child, output, {}));
    const auto status = process::wait(child->pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(process::exit_code_of(*status), 0) << name << ": " << output.err;
}

TEST(PageScripts, NodeAcceptsTheAssembledTexts) {
    expect_node_accepts(page_script_source(kMarker), "source");
    // A function without a name is a syntax error as a statement; the parentheses make it an
    // expression.
    expect_node_accepts("(" + document_function("clear", kMarker).value() + ")", "document");
    expect_node_accepts("(" + field_function("submit", kMarker).value() + ")", "field");
    expect_node_accepts("(" + std::string(page_script_texts::field_lookup_function) + ")", "lookup");
}
#endif

}  // namespace
}  // namespace tavlin::browser
