// The process in a German locale for the length of a test, as GTK's start-up switches the desktop
// to the person's locale: printf writes "9,5" there. scripts/setup generates the locale.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace tavlin::test_support {

inline constexpr const char* kGermanLocale = "de_DE.UTF-8";

class GermanLocale {
public:
    GermanLocale() : switched_(std::setlocale(LC_ALL, kGermanLocale) != nullptr) {}
    ~GermanLocale() { std::setlocale(LC_ALL, "C"); }
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

    // Whether the switch took, and printf really writes a decimal comma now: a test that runs
    // in the "C" locale could not catch what it is there for.
    ::testing::AssertionResult in_effect() const {
        if (!switched_)
            return ::testing::AssertionFailure()
                   << kGermanLocale << " is not generated on this machine (scripts/setup generates it)";
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 9.5);
        if (std::string(text) != "9,5")
            return ::testing::AssertionFailure() << "printf writes " << text << " in " << kGermanLocale;
        return ::testing::AssertionSuccess();
    }

private:
    bool switched_;
};

}  // namespace tavlin::test_support
