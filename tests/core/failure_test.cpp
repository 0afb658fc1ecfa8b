/*
 * Checks the text that failures and command errors turn into, and how TRY hands a failure up to
 * the caller. A failure reads as its code, a colon and its message, or as the code alone when the
 * message is empty.
 */
#include "core/failure.hpp"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

TEST(Failure, TextForms) {
    struct Case {
        Failure f;
        std::string text;
    };
    const Case cases[] = {
        {failure("vault_locked", ""), "vault_locked"},
        {failure("vault_locked", "The vault is locked."), "vault_locked: The vault is locked."},
        {failure("odd:code", "m"), "odd:code: m"},
        {failure("odd:code", ""), "odd:code"},
        {failure_with_message("use_not_confirmed", std::string("Call again.")),
         "use_not_confirmed: Call again."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_text(c.f), c.text);
        // Both ways of making a failure leave this flag off.
        EXPECT_FALSE(c.f.may_repeat);
    }
}

TEST(CommandError, TextForms) {
    EXPECT_EQ(CommandError(CommandError::Shell{ShellError{"window not found"}}).text(), "window not found");
    EXPECT_EQ(text_error("Nothing to do.").text(), "Nothing to do.");
    EXPECT_EQ(CommandError(CommandError::KeyStore{"no key"}).text(), "the device key store refused: no key");
    EXPECT_EQ(CommandError(io_error_from_errno(ENOENT)).text(), "No such file or directory");
    EXPECT_EQ(CommandError(failure("vault_locked", "Unlock first.")).text(), "vault_locked: Unlock first.");
    EXPECT_EQ(CommandError(failure("vault_locked", "")).text(), "vault_locked");
}

Result<int> half(int v) {
    if (v % 2) return std::unexpected(failure("odd", ""));
    return v / 2;
}

Result<int> quarter(int v) {
    // On a failure TRY returns it from this function at once, so the second halving never sees a
    // missing value.
    int h = TRY(half(v));
    return TRY(half(h));
}

TEST(Failure, TryPropagates) {
    EXPECT_EQ(quarter(8).value(), 2);
    // Here 6 halves to 3 and the second step fails, while 3 below fails at the first, so both uses
    // of TRY are exercised.
    EXPECT_EQ(quarter(6).error().code, "odd");
    EXPECT_EQ(quarter(3).error().code, "odd");
}

}  // namespace
}  // namespace tavlin
