// The error values of the whole program: Failure for every fallible operation, CommandError
// for what a page command answers. Nothing is thrown across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace tavlin {

struct Failure {
    std::string code;
    std::string message;
    // True only where the very same call may be served by the approval it already holds.
    bool may_repeat = false;

    friend bool operator==(const Failure&, const Failure&) = default;
};

Failure failure(std::string_view code, std::string_view message);
Failure failure_with_message(std::string_view code, std::string&& message);

// "code: message", or the bare code when the message is empty.
std::string failure_text(const Failure& f);

template <class T>
using Result = std::expected<T, Failure>;

// An error of the desktop shell, carried with its own text.
struct ShellError {
    std::string text;
    friend bool operator==(const ShellError&, const ShellError&) = default;
};

// A system I/O error; its text is the system's standard text for the error number.
struct IoError {
    std::error_code code;
    friend bool operator==(const IoError&, const IoError&) = default;
};

IoError io_error_from_errno(int err);
std::string io_error_text(const IoError& e);

class CommandError {
public:
    struct Shell {
        ShellError error;
        friend bool operator==(const Shell&, const Shell&) = default;
    };
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct KeyStore {
        std::string text;
        friend bool operator==(const KeyStore&, const KeyStore&) = default;
    };
    struct Io {
        IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    using Variant = std::variant<Shell, Text, KeyStore, Io>;

    CommandError(Shell v) : value_(std::move(v)) {}
    CommandError(Text v) : value_(std::move(v)) {}
    CommandError(KeyStore v) : value_(std::move(v)) {}
    CommandError(Io v) : value_(std::move(v)) {}
    CommandError(IoError e) : value_(Io{e}) {}
    // A Failure reaches the page as Text holding its text form.
    CommandError(const Failure& f) : value_(Text{failure_text(f)}) {}

    const Variant& variant() const { return value_; }
    std::string text() const;

    friend bool operator==(const CommandError&, const CommandError&) = default;

private:
    Variant value_;
};

CommandError text_error(std::string_view message);

template <class T>
using CommandResult = std::expected<T, CommandError>;

}  // namespace tavlin

// Propagates the error of a Result-like expression, else yields its value.
#define TRY(expr)                                                                               \
    __extension__({                                                                             \
        auto&& tavlin_try_result_ = (expr);                                                     \
        if (!tavlin_try_result_) return std::unexpected(std::move(tavlin_try_result_).error()); \
        std::move(tavlin_try_result_).value();                                                  \
    })
