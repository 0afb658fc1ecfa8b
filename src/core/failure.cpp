/*
 * Builds the program's error values and turns them into text. Both Failure makers leave may_repeat
 * false, so code that wants it true sets it on the result.
 */
#include "core/failure.hpp"

namespace tavlin {

Failure failure(std::string_view code, std::string_view message) {
    return Failure{std::string(code), std::string(message), false};
}

Failure failure_with_message(std::string_view code, std::string&& message) {
    return Failure{std::string(code), std::move(message), false};
}

std::string failure_text(const Failure& f) {
    if (f.message.empty()) return f.code;
    std::string out;
    out.reserve(f.code.size() + 2 + f.message.size());
    out += f.code;
    out += ": ";
    out += f.message;
    return out;
}

// The category takes part in comparing error codes, so errors compared by errno, as FileLock does,
// must both be made with this one.
IoError io_error_from_errno(int err) {
    return IoError{std::error_code(err, std::system_category())};
}

std::string io_error_text(const IoError& e) {
    return e.code.message();
}

// The visitor has no catch-all, so a new alternative in the variant will not compile until it gets
// its text here.
std::string CommandError::text() const {
    struct Visitor {
        std::string operator()(const Shell& s) const { return s.error.text; }
        std::string operator()(const Text& t) const { return t.text; }
        std::string operator()(const KeyStore& k) const { return "the device key store refused: " + k.text; }
        std::string operator()(const Io& i) const { return io_error_text(i.error); }
    };
    return std::visit(Visitor{}, value_);
}

CommandError text_error(std::string_view message) {
    return CommandError::Text{std::string(message)};
}

}  // namespace tavlin
