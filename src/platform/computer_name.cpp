/*
 * Answers the name a person gave the computer, from the machine-info file, and the host name the
 * kernel holds. pretty_hostname reads the file and hands its text to env_file_value, which runs it
 * one character at a time through a state machine that remembers the latest value set for the
 * wanted key. Each call makes its own reader, so no state passes between calls. host_name takes no
 * part in this.
 */
#include "platform/computer_name.hpp"

#include <limits.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tavlin::platform {
namespace {

// machine-info is a handful of short lines; anything larger is not that file.
constexpr std::size_t max_machine_info_bytes = 64 * 1024;

bool is_newline(char c) {
    return c == '\n' || c == '\r';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads the file the way systemd's own reader does, so a value written by hostnamectl (which
// quotes and escapes it for the shell) comes back exactly as the person typed it.
class EnvFileReader {
public:
    // Keeps only a view of the key, so the caller's text must outlive the reader.
    EnvFileReader(std::string_view key) : wanted_(key) {}

    std::optional<std::string> read(std::string_view content) {
        for (char c : content) step(c);
        // The text may end without a newline, even inside an open quote, and a value begun by then
        // still counts. In the remaining states no value is pending: a last line without "=" is
        // dropped.
        switch (state_) {
            case State::pre_value:
            case State::value:
            case State::value_escape:
            case State::single_quote:
            case State::double_quote:
            case State::double_quote_escape:
                finish_value();
                break;
            default:
                break;
        }
        return found_;
    }

private:
    enum class State {
        pre_key,
        key,
        pre_value,
        value,
        value_escape,
        single_quote,
        double_quote,
        double_quote_escape,
        comment,
        comment_escape,
    };

    void step(char c) {
        switch (state_) {
            case State::pre_key:
                if (c == '#' || c == ';') {
                    state_ = State::comment;
                } else if (!is_blank(c)) {
                    state_ = State::key;
                    key_.assign(1, c);
                }
                break;
            case State::key:
                if (is_newline(c)) {
                    state_ = State::pre_key;  // a line without "=" sets nothing
                } else if (c == '=') {
                    while (!key_.empty() && is_blank(key_.back())) key_.pop_back();
                    value_.clear();
                    trailing_blanks_ = 0;
                    state_ = State::pre_value;
                } else {
                    key_ += c;
                }
                break;
            // A closing quote leads back here, so blanks after it are dropped and a further quoted
            // piece joins on: "a" "b" gives ab. A line end right after "=" sets an empty value,
            // which is not the same as none.
            case State::pre_value:
                if (is_newline(c)) {
                    finish_value();
                    state_ = State::pre_key;
                } else if (c == '\'') {
                    state_ = State::single_quote;
                } else if (c == '"') {
                    state_ = State::double_quote;
                } else if (c == '\\') {
                    state_ = State::value_escape;
                } else if (!is_blank(c)) {
                    append(c);
                    state_ = State::value;
                }
                break;
            // Once an unquoted value has begun, quotes are ordinary characters: it's keeps its
            // apostrophe.
            case State::value:
                if (is_newline(c)) {
                    finish_value();
                    state_ = State::pre_key;
                } else if (c == '\\') {
                    state_ = State::value_escape;
                } else if (is_blank(c)) {
                    value_ += c;
                    ++trailing_blanks_;
                } else {
                    append(c);
                }
                break;
            case State::value_escape:
                state_ = State::value;
                if (!is_newline(c)) append(c);  // an escaped line end continues the value
                break;
            case State::single_quote:
                if (c == '\'')
                    state_ = State::pre_value;
                else
                    append(c);
                break;
            case State::double_quote:
                if (c == '"')
                    state_ = State::pre_value;
                else if (c == '\\')
                    state_ = State::double_quote_escape;
                else
                    append(c);
                break;
            case State::double_quote_escape:
                state_ = State::double_quote;
                if (c == '"' || c == '\\' || c == '`' || c == '$') {
                    append(c);
                } else if (!is_newline(c)) {
                    // Any other escape keeps its backslash: \n in double quotes stays two
                    // characters, while \$ becomes $.
                    append('\\');
                    append(c);
                }
                break;
            case State::comment:
                if (c == '\\')
                    state_ = State::comment_escape;
                else if (is_newline(c))
                    state_ = State::pre_key;
                break;
            case State::comment_escape:
                // The escaped character is swallowed, so a backslash before a line end carries the
                // comment on, and an assignment on the next line is not read.
                state_ = State::comment;
                break;
        }
    }

    // Characters that came quoted or escaped are never trimmed as trailing blanks.
    void append(char c) {
        value_ += c;
        trailing_blanks_ = 0;
    }

    void finish_value() {
        // The count covers blanks already at the end of value_, so it cannot exceed the size. An
        // unquoted My PC followed by two blanks has 7 characters and is cut to 5; the inner blank
        // stays, because appending the P set the count back to 0.
        value_.resize(value_.size() - trailing_blanks_);
        if (key_ == wanted_) found_ = value_;
        key_.clear();
        value_.clear();
        trailing_blanks_ = 0;
    }

    std::string_view wanted_;
    State state_ = State::pre_key;
    std::string key_;
    std::string value_;
    std::size_t trailing_blanks_ = 0;
    std::optional<std::string> found_;
};

}  // namespace

std::optional<std::string> env_file_value(std::string_view content, std::string_view key) {
    return EnvFileReader(key).read(content);
}

std::optional<std::string> pretty_hostname(const std::filesystem::path& machine_info) {
    // The system's file, which may well be a link; still nothing but a regular file is read.
    auto content = read_regular_file(machine_info, max_machine_info_bytes, FinalLink::follow);
    if (!content) return std::nullopt;
    auto value = env_file_value(text_view(*content), "PRETTY_HOSTNAME");
    // Only the last assignment is judged: when it is not UTF-8, an earlier valid one does not take
    // its place.
    if (!value || !utf8_valid(*value)) return std::nullopt;
    return value;
}

std::string host_name() {
    // HOST_NAME_MAX is 64 on Linux, so these 65 bytes hold the longest name and its terminator.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace tavlin::platform
