/*
 * Makes directories under the temporary root that are deleted along with the object owning them,
 * and builds or checks the words, hosts, names and texts of an ssh login. A directory has one
 * PrivateDir as its owner at a time; that object deletes the tree when it is destroyed or assigned
 * over, or a LaterRemovedDir passes it to the later cleanup. parse_host_arg turns host text into
 * one normal host:port form, which split_host_port can take apart again. ssh_command_base and
 * identity_options supply command words, and add_no_shared_connection_options edits a finished
 * command line. The functions share no mutable state.
 */
#include "ssh/private_dir.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/later_cleanup.hpp"
#include "core/text.hpp"

namespace tavlin::ssh {
namespace {

// The list ends in "-p" on purpose: ssh_command_base appends the port as the very next word, so a
// new option has to go before that last entry.
constexpr std::array<std::string_view, 22> kBaseWords = {
    "ssh",
    "-o",
    "LogLevel=ERROR",
    "-o",
    "IdentityFile=none",
    "-o",
    "IdentityAgent=SSH_AUTH_SOCK",
    "-o",
    "ForwardAgent=no",
    "-o",
    "ClearAllForwardings=yes",
    "-o",
    "PermitLocalCommand=no",
    "-o",
    "BatchMode=no",
    "-o",
    "StrictHostKeyChecking=yes",
    "-o",
    "NumberOfPasswordPrompts=1",
    "-o",
    "PreferredAuthentications=publickey,keyboard-interactive,password",
    "-p",
};

// add_no_shared_connection_options compares these word by word and in this order to see whether
// they are already there, so a command line built with another order would get them a second time.
constexpr std::array<std::string_view, 8> kNoSharingWords = {
    "-o", "ControlMaster=no",  "-o", "ControlPath=none",
    "-o", "ControlPersist=no", "-o", "VerifyHostKeyDNS=no",
};

// Changes ASCII letters alone, whatever the locale, unlike std::tolower; other bytes pass
// unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Failure invalid_host() {
    return failure(texts::invalid_host, texts::invalid_host_message);
}

// Expects a host already in lower case, since capitals are refused. Each label between dots has 1
// to 63 characters and no hyphen at either end, so "a..b" and "a." fail on an empty label.
// All-digit labels pass, which is why parse_host_arg tries the host as an IP address first.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The address in its standard text form when the host reads as IPv4 or IPv6.
std::optional<std::string> ip_text(const std::string& host) {
    // Sized for the longest IPv6 text, which also leaves room for any IPv4 one. Going to binary
    // and back gives different spellings of an address one text: "0:0:0:0:0:0:0:1" becomes "::1".
    char out[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr)
        return std::string(out);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
        ::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr)
        return std::string(out);
    return std::nullopt;
}

}  // namespace

// An empty TMPDIR counts as unset; otherwise the directories would be made relative to the working
// directory.
std::filesystem::path temp_dir_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return "/tmp";
}

// The directory held so far is deleted before the other one is taken over. The exchange leaves
// `other` with an empty path, so its destructor does not delete the tree that now belongs here;
// the self-check keeps an object from deleting its own directory.
PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) remove_tree_quietly(path_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (!path_.empty()) remove_tree_quietly(path_);
}

// Errors are dropped because the destructor and the move assignment have nobody to report them to;
// a path that is already gone is no error either.
void remove_tree_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The deletion happens inside the move assignment; `dir` is left without a path, so its destructor
// has nothing more to do.
void remove_private_dir(PrivateDir& dir) {
    dir = PrivateDir();
}

LaterRemovedDir::~LaterRemovedDir() {
    if (!dir || dir->empty()) return;
    // PrivateDir can be moved but not copied, so the shared pointer is what lets the lambda be
    // copied. The tree is deleted when the task runs, not in this destructor.
    clean_up_later([d = std::make_shared<PrivateDir>(std::move(*dir))] { remove_private_dir(*d); });
}

// Padded to 16 digits, so 255 gives "00000000000000ff"; the fixed width is what lets
// binding_beside take the first 8 characters.
std::optional<std::string> random_u64_hex() {
    auto value = random_u64();
    if (!value) return std::nullopt;
    return fmt::format("{:016x}", *value);
}

Result<PrivateDir> make_private_dir_of_kind(std::string_view kind) {
    auto suffix = random_u64_hex();
    if (!suffix) return std::unexpected(failure(texts::socket_unavailable, texts::private_dir_not_made));
    const std::filesystem::path path =
        temp_dir_root() / fmt::format("tavlin-{}-{}-{}", kind, static_cast<long>(::getpid()), *suffix);
    // mkdir fails when anything already has this name, a symbolic link included, so a directory
    // made by someone else is not taken over.
    if (::mkdir(path.c_str(), 0700) != 0)
        return std::unexpected(failure(texts::socket_unavailable, texts::private_dir_not_made));
    // Owned from here on, so a failing chmod below returns through the destructor, which deletes
    // the new directory.
    PrivateDir dir(path);
    // The umask may have taken bits away; the directory is the owner's alone, and fully so.
    if (::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(failure(texts::socket_unavailable, texts::private_dir_not_made));
    return dir;
}

Result<PrivateDir> make_private_dir() {
    return make_private_dir_of_kind("jump");
}

// For user "bob", host "::1", port 2222 and no command, the words after the base are 2222, -t, --
// and bob@[::1]. The "-t" asks for a terminal when there is no command, and "--" ends the options,
// so the destination cannot be read as one. A host that already starts with a bracket gets no
// second pair, and a command is passed as one single word.
std::vector<std::string> ssh_command_base(std::string_view host, std::uint16_t port, std::string_view user,
                                          const std::optional<std::string>& command) {
    std::vector<std::string> words(kBaseWords.begin(), kBaseWords.end());
    words.push_back(fmt::format("{}", port));
    if (!command) words.emplace_back("-t");
    words.emplace_back("--");
    const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
    words.push_back(fmt::format("{}@{}{}{}", user, bracket ? "[" : "", host, bracket ? "]" : ""));
    if (command) words.push_back(*command);
    return words;
}

// Looks at the part after the last slash, so "/usr/bin/ssh" and "SSH" count, while "ssh-add" and a
// path ending in a slash do not.
bool is_ssh_program(const std::vector<std::string>& words) {
    if (words.empty()) return false;
    const std::string& first = words.front();
    const std::size_t slash = first.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(first) : std::string_view(first).substr(slash + 1);
    return utf8_valid(name) && ascii_equal_ignoring_case(name, "ssh");
}

std::vector<std::string> add_no_shared_connection_options(const std::vector<std::string>& words) {
    std::vector<std::string> out = words;
    if (!is_ssh_program(words)) return out;
    // The length check, 1 + 8 = 9 words, comes first so that the loop does not read past the end
    // of a shorter command line.
    bool present = words.size() >= 1 + kNoSharingWords.size();
    for (std::size_t i = 0; present && i < kNoSharingWords.size(); ++i)
        present = words[1 + i] == kNoSharingWords[i];
    // Placed straight after the program name because ssh keeps the first value it gets for an
    // option: these win over the same options later in the line.
    if (!present) out.insert(out.begin() + 1, kNoSharingWords.begin(), kNoSharingWords.end());
    return out;
}

// The double quotes keep a path with spaces together when ssh parses the option. Nothing is
// escaped here, so neither path may contain a double quote. Without a key, "IdentityAgent=none"
// keeps ssh from asking any agent.
IdentityOptions identity_options(const std::optional<IdentityKey>& key) {
    IdentityOptions options;
    options.words = {"-o", "IdentitiesOnly=yes"};
    if (key) {
        options.words.emplace_back("-o");
        options.words.push_back("IdentityFile=\"" + key->key_file.string() + "\"");
        options.words.emplace_back("-o");
        options.words.push_back("IdentityAgent=\"" + key->agent_socket.string() + "\"");
        options.agent = key->agent_socket.string();
    } else {
        options.words.emplace_back("-o");
        options.words.emplace_back("IdentityAgent=none");
    }
    return options;
}

bool is_valid_login_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    // The first character has a narrower set than the rest, so a name cannot begin with a digit, a
    // dot or a hyphen, the last of which a command line could take for an option.
    if (!((name.front() >= 'a' && name.front() <= 'z') || name.front() == '_')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// Never fails: a port that cannot be read becomes 22. "[::1]:2222" gives "::1" and 2222, and
// "example.com" gives 22. An IPv6 address has to come in brackets with its port, as parse_host_arg
// writes it, because a bare one would be split at its last colon.
std::pair<std::string, std::uint16_t> split_host_port(std::string_view address) {
    std::string_view host = address;
    std::string_view port_text = "22";
    const std::size_t close = address.find("]:");
    if (address.starts_with('[') && close != std::string_view::npos) {
        host = address.substr(1, close - 1);
        port_text = address.substr(close + 2);
    } else if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port_text = address.substr(colon + 1);
    }
    // from_chars does not accept a plus sign, so one is taken off first.
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    std::uint16_t port = 22;
    // Read into a variable of its own, so that a partly read or overflowing number does not reach
    // `port`: "80x" stops before the end and "99999" does not fit 16 bits, and both leave 22.
    std::uint16_t read = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), read);
    if (error == std::errc() && end == port_text.data() + port_text.size() && !port_text.empty()) port = read;
    return {std::string(host), port};
}

Result<std::string> parse_host_arg(std::string_view text) {
    // 260 is just enough for a name of 253 characters, a closing dot, a colon and five port
    // digits.
    if (text.empty() || text.size() > 260) return std::unexpected(invalid_host());
    for (char c : text)
        if (c == ' ' || c == '\t' || c == '/' || c == '?' || c == '#' || c == '@' || c == '*' || c == '\\')
            return std::unexpected(invalid_host());

    std::string_view host_text;
    std::string_view port_text = "22";
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected(invalid_host());
        host_text = text.substr(1, close - 1);
        if (host_text.empty()) return std::unexpected(invalid_host());
        for (char c : host_text)
            if (!(is_hex_digit(c) || c == '.' || c == ':')) return std::unexpected(invalid_host());
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            // What follows the bracket is a colon with one to five characters, at most ":65535" in
            // length; a lone colon is refused.
            if (after.front() != ':' || after.size() < 2 || after.size() > 6)
                return std::unexpected(invalid_host());
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            // A second colon means an IPv6 address without brackets, where the port could not be
            // told from the last group.
            if (text.find(':', colon + 1) != std::string_view::npos) return std::unexpected(invalid_host());
            host_text = text.substr(0, colon);
            port_text = text.substr(colon + 1);
        } else {
            host_text = text;
        }
    }

    std::string host;
    for (char c : host_text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(invalid_host());
        host += ascii_lower(c);
    }
    // Takes off one closing dot, so "Example.com." and "example.com" give the same result; a
    // second dot remains and fails the name check as an empty label.
    if (host.ends_with('.')) host.pop_back();
    if (auto ip = ip_text(host)) {
        host = *ip;
    } else if (!is_dns_name(host)) {
        return std::unexpected(invalid_host());
    }

    if (port_text.empty()) return std::unexpected(invalid_host());
    for (char c : port_text)
        if (c < '0' || c > '9') return std::unexpected(invalid_host());
    // Wider than a port, so that 65536 is read and then refused by the range check; a number too
    // big even for 32 bits comes back as an error. Leading zeros vanish: "0022" gives 22.
    std::uint32_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535)
        return std::unexpected(invalid_host());

    // Only an IPv6 address can still contain a colon here, and it gets its brackets back so that
    // the port stays separable.
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string agent_tools_client_name(const std::optional<std::string>& computer_name) {
    if (!computer_name || computer_name->empty()) return std::string(texts::client_name_default);
    // The first 60 characters; an ill-formed byte counts as one and is kept as U+FFFD.
    const std::string name = utf8_lossy(*computer_name);
    std::size_t end = 0;
    std::size_t count = 0;
    while (end < name.size() && count < 60) {
        const auto lead = static_cast<unsigned char>(name[end]);
        // The lead byte tells the length of a character: "é" starts with 0xC3 and takes 2 bytes
        // but counts once. The text is well-formed after utf8_lossy, so `end` stays on character
        // borders and the cut splits none.
        end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++count;
    }
    return std::string(texts::client_name_prefix) + name.substr(0, end);
}

// `pointer` is a JSON pointer such as "/login/user". A missing value, one that is not a string and
// an empty string all answer none, as does a malformed pointer, whose exception is caught here.
std::optional<std::string> login_text_at(const Json& record, std::string_view pointer) {
    try {
        const Json::json_pointer at{std::string(pointer)};
        if (!record.contains(at)) return std::nullopt;
        const Json& value = record.at(at);
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
        return value.get<std::string>();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

bool login_uses_key(const Json& record) {
    // The lookup comes after contains because operator[] on a const object requires the key to
    // exist; it does not add or report a missing one.
    const Json* login = record.is_object() && record.contains("login") ? &record["login"] : nullptr;
    if (login == nullptr || !login->is_object() || !login->contains("methods")) return false;
    const Json& methods = (*login)["methods"];
    if (!methods.is_array()) return false;
    return std::any_of(methods.begin(), methods.end(),
                       [](const Json& m) { return m.is_string() && m == "key"; });
}

// A failure left from an earlier step is held back unless the step is "failed" now.
std::optional<Failure> failure_for_step(const std::optional<Failure>& failure, std::string_view step) {
    if (step == "failed") return failure;
    return std::nullopt;
}

std::string missing_login_secret_text(std::string_view name, bool uses_key) {
    // fmt::runtime moves the check of these texts from compile time to the call: a text asking for
    // more than the one argument would throw there.
    const std::string head = uses_key ? fmt::format(fmt::runtime(texts::key_sent_none), name)
                                      : fmt::format(fmt::runtime(texts::nothing_sent_for), name);
    return head + std::string(texts::missing_secret_tail);
}

// Answers the path unchanged or refuses it. A space is allowed, since identity_options quotes its
// paths; a double quote would end that quoting, and ssh expands "%" and "$" forms in such options.
Result<std::string> check_temp_dir_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126 || c == '"' || c == '$' || c == '%' || c == '\'' || c == '\\')
            return std::unexpected(failure(texts::tmpdir_unusable, texts::tmpdir_unusable_message));
    }
    return text;
}

// An empty type passes too, as all_of is true for no characters; a caller that needs one has to
// check for that itself.
bool is_plain_key_type(std::string_view type) {
    return std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '@';
    });
}

}  // namespace tavlin::ssh
