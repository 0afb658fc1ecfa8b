#include "platform/secret_service_search.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace tavlin::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view secrets_name = "org.freedesktop.secrets";
constexpr std::string_view secrets_path = "/org/freedesktop/secrets";
constexpr std::string_view default_alias_path = "/org/freedesktop/secrets/aliases/default";
// A message far larger than either answer is not one of them.
constexpr std::uint32_t longest_message = 1 << 20;

// Marshals values little-endian, each aligned from the start of what is being written.
class Writer {
public:
    void align(std::size_t to) {
        while (out_.size() % to != 0) out_.push_back('\0');
    }
    void byte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) {
        align(4);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    void put_u32_at(std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    // A string or an object path.
    void text(std::string_view value) {
        u32(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
        out_.push_back('\0');
    }
    void signature(std::string_view value) {
        byte(static_cast<std::uint8_t>(value.size()));
        out_.append(value);
        out_.push_back('\0');
    }
    std::size_t size() const { return out_.size(); }
    void append(std::string_view bytes) { out_.append(bytes); }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads little-endian values, aligned from the start of `in`; any read past the end fails it.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool ok() const { return ok_; }
    std::size_t at() const { return at_; }
    void align(std::size_t to) {
        const std::size_t next = (at_ + to - 1) / to * to;
        if (next > in_.size()) ok_ = false;
        at_ = ok_ ? next : in_.size();
    }
    std::uint8_t byte() {
        if (!take(1)) return 0;
        return static_cast<std::uint8_t>(in_[at_ - 1]);
    }
    std::uint32_t u32() {
        align(4);
        if (!take(4)) return 0;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= std::uint32_t(static_cast<std::uint8_t>(in_[at_ - 4 + i])) << (8 * i);
        return value;
    }
    std::string_view text() {
        const std::uint32_t length = u32();
        return counted(length);
    }
    std::string_view signature() { return counted(byte()); }
    void skip(std::size_t count) { (void)take(count); }

private:
    std::string_view counted(std::size_t length) {
        if (!ok_ || length + 1 > in_.size() - at_) {
            ok_ = false;
            return {};
        }
        const std::string_view value = in_.substr(at_, length);
        at_ += length + 1;  // and its NUL
        return value;
    }
    bool take(std::size_t count) {
        if (!ok_ || count > in_.size() - at_) {
            ok_ = false;
            return false;
        }
        at_ += count;
        return true;
    }

    std::string_view in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

enum class MessageType : std::uint8_t { call = 1, reply = 2, error = 3, signal = 4 };

struct Message {
    MessageType type{};
    std::optional<std::uint32_t> reply_to;
    std::string signature;
    std::string body;
};

// The message at the front of `bytes`, once it is all there: how many bytes it took, or 0 while
// more are needed; nothing when the bytes are not a message this reads.
std::optional<std::size_t> parse_message(std::string_view bytes, Message& message) {
    if (bytes.size() < 16) return 0;
    if (bytes[0] != 'l' || bytes[3] != 1) return std::nullopt;
    Reader fixed(bytes.substr(0, 16));
    fixed.skip(4);
    const std::uint32_t body_length = fixed.u32();
    fixed.u32();  // its serial
    const std::uint32_t fields_length = fixed.u32();
    if (body_length > longest_message || fields_length > longest_message) return std::nullopt;
    const std::size_t fields_end = 16 + fields_length;
    const std::size_t body_start = (fields_end + 7) / 8 * 8;
    const std::size_t total = body_start + body_length;
    if (bytes.size() < total) return 0;

    message.type = static_cast<MessageType>(static_cast<std::uint8_t>(bytes[1]));
    message.reply_to.reset();
    message.signature.clear();
    // The header fields, read from the message's start so that their alignment holds.
    Reader fields(bytes.substr(0, fields_end));
    fields.skip(16);
    while (fields.ok() && fields.at() < fields_end) {
        fields.align(8);
        const std::uint8_t code = fields.byte();
        const std::string_view type = fields.signature();
        if (type == "u") {
            const std::uint32_t value = fields.u32();
            if (code == 5) message.reply_to = value;
        } else if (type == "s" || type == "o") {
            (void)fields.text();
        } else if (type == "g") {
            const std::string_view value = fields.signature();
            if (code == 8) message.signature = std::string(value);
        } else {
            return std::nullopt;
        }
    }
    if (!fields.ok()) return std::nullopt;
    message.body = std::string(bytes.substr(body_start, body_length));
    return total;
}

// The D-Bus address's value with its %XX escapes undone.
std::string unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const std::string hex(value.substr(i + 1, 2));
            char* end = nullptr;
            const long code = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(code));
                i += 2;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

// One connection to the session bus, kept for the searches that follow.
class Bus {
public:
    // Connects and authenticates; the Hello goes with the first calls.
    bool open(const std::string& socket_name, Clock::time_point deadline) {
        sockaddr_un address{};
        if (socket_name.empty() || socket_name.size() >= sizeof(address.sun_path)) return false;
        sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size() +
                                                   (socket_name[0] == '\0' ? 0 : 1));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
        fd_ = std::move(fd);
        const std::string uid = std::to_string(::geteuid());
        if (!send(std::string(1, '\0') + "AUTH EXTERNAL " + hex_encode(byte_view(uid)) + "\r\n"))
            return close();
        const auto answer = line(deadline);
        if (!answer || !answer->starts_with("OK ")) return close();
        serial_ = 0;
        said_hello_ = false;
        return true;
    }

    bool is_open() const { return fd_.valid(); }

    bool close() {
        fd_ = sys::Fd();
        buffered_.clear();
        return false;
    }

    // Sends the calls (after BEGIN and Hello, on a fresh connection) in one write; their serials.
    std::optional<std::vector<std::uint32_t>> call(
        const std::vector<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view,
                                     std::string>>& calls) {
        // One write for all of them: the service answers each in turn, with no wait in between.
        std::string bytes;
        if (!said_hello_) {
            bytes = "BEGIN\r\n";
            bytes += bus_method_call(++serial_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "Hello", "", "");
            said_hello_ = true;
        }
        std::vector<std::uint32_t> serials;
        for (const auto& [path, interface, member, signature, body] : calls) {
            serials.push_back(++serial_);
            bytes += bus_method_call(serial_, secrets_name, path, interface, member, signature, body);
        }
        if (!send(bytes)) return std::nullopt;
        return serials;
    }

    // The next message, skipping none; nothing when the bus went away, said something this does
    // not read, or the deadline passed.
    std::optional<Message> next(Clock::time_point deadline) {
        for (;;) {
            Message message;
            const auto taken = parse_message(buffered_, message);
            if (!taken) return std::nullopt;
            if (*taken > 0) {
                buffered_.erase(0, *taken);
                return message;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

private:
    bool send(std::string_view bytes) { return fd_.valid() && sys::send_all(fd_.get(), bytes).has_value(); }

    bool fill(Clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wanted{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(left));
        if (ready <= 0) return false;
        char chunk[4096];
        const auto got = sys::read(fd_.get(), chunk);
        if (!got || *got == 0) return false;
        buffered_.append(chunk, *got);
        return buffered_.size() <= 2 * std::size_t(longest_message);
    }

    std::optional<std::string> line(Clock::time_point deadline) {
        for (;;) {
            if (const auto end = buffered_.find("\r\n"); end != std::string::npos) {
                std::string text = buffered_.substr(0, end);
                buffered_.erase(0, end + 2);
                return text;
            }
            if (buffered_.size() > 4096 || !fill(deadline)) return std::nullopt;
        }
    }

    sys::Fd fd_;
    std::string buffered_;
    std::uint32_t serial_ = 0;
    bool said_hello_ = false;
};

// The bus's socket for this process: the address GLib would use first, when it is a Unix socket.
std::string session_bus_socket() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr)
        return bus_socket_name(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    return std::string(runtime) + "/bus";
}

struct Shared {
    std::mutex mutex;
    Bus bus;
    std::atomic<bool> off{false};
};

Shared& shared() {
    // Never destroyed: a read on a worker may outlive the exit handlers.
    static auto* kept = new Shared();
    return *kept;
}

// How the answers read: nothing when they are not what a certain "not found" needs.
enum class Found { none, some, unsure };

Found search_answer(const Message& reply) {
    if (reply.type != MessageType::reply || reply.signature != "aoao") return Found::unsure;
    Reader body(reply.body);
    const std::uint32_t unlocked = body.u32();
    body.skip(unlocked);
    const std::uint32_t locked = body.u32();
    if (!body.ok()) return Found::unsure;
    return unlocked == 0 && locked == 0 ? Found::none : Found::some;
}

Found default_locked_answer(const Message& reply) {
    if (reply.type != MessageType::reply || reply.signature != "v") return Found::unsure;
    Reader body(reply.body);
    if (body.signature() != "b") return Found::unsure;
    const std::uint32_t locked = body.u32();
    if (!body.ok()) return Found::unsure;
    return locked != 0 ? Found::some : Found::none;
}

}  // namespace

void open_bare_search(std::chrono::milliseconds limit) {
    Shared& kept = shared();
    std::lock_guard lock(kept.mutex);
    if (kept.off.load() || kept.bus.is_open()) return;
    if (!kept.bus.open(session_bus_socket(), Clock::now() + limit)) kept.off.store(true);
}

#ifdef TAVLIN_TEST_HOOKS
void reset_bare_search() {
    Shared& kept = shared();
    std::lock_guard lock(kept.mutex);
    kept.bus.close();
    kept.off.store(false);
}
#endif

std::string bus_socket_name(std::string_view address) {
    const std::string_view first = address.substr(0, address.find(';'));
    if (!first.starts_with("unix:")) return {};
    std::string_view rest = first.substr(5);
    while (!rest.empty()) {
        const std::string_view pair = rest.substr(0, rest.find(','));
        rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : std::string_view{};
        if (pair.starts_with("path=")) return unescaped(pair.substr(5));
        if (pair.starts_with("abstract=")) return std::string(1, '\0') + unescaped(pair.substr(9));
    }
    return {};
}

std::string bus_method_call(std::uint32_t serial, std::string_view destination, std::string_view path,
                            std::string_view interface, std::string_view member, std::string_view signature,
                            std::string_view body) {
    Writer out;
    out.append(std::string_view("l\1\0\1", 4));
    out.u32(static_cast<std::uint32_t>(body.size()));
    out.u32(serial);
    out.u32(0);  // the length of the header fields, written below
    const auto field = [&](std::uint8_t code, std::string_view type, std::string_view value) {
        out.align(8);
        out.byte(code);
        out.signature(type);
        if (type == "g")
            out.signature(value);
        else
            out.text(value);
    };
    field(1, "o", path);
    field(2, "s", interface);
    field(3, "s", member);
    if (!destination.empty()) field(6, "s", destination);
    if (!signature.empty()) field(8, "g", signature);
    out.put_u32_at(12, static_cast<std::uint32_t>(out.size() - 16));
    out.align(8);
    out.append(body);
    return out.take();
}

BareSearch bare_secret_search(std::string_view service, std::string_view account,
                              std::chrono::milliseconds limit) {
    const std::string accounts[] = {std::string(account)};
    return bare_secret_search(service, accounts, limit);
}

BareSearch bare_secret_search(std::string_view service, std::span<const std::string> accounts,
                              std::chrono::milliseconds limit) {
    Shared& kept = shared();
    if (kept.off.load() || accounts.empty()) return BareSearch::ask_fully;
    // What the bus would refuse is for the full store to tell.
    const auto sendable = [](std::string_view name) {
        return utf8_valid(name) && name.find('\0') == std::string_view::npos;
    };
    if (!sendable(service)) return BareSearch::ask_fully;
    for (const std::string& account : accounts)
        if (!sendable(account)) return BareSearch::ask_fully;

    std::lock_guard lock(kept.mutex);
    if (kept.off.load()) return BareSearch::ask_fully;
    const auto deadline = Clock::now() + limit;
    // Anything but a clear answer turns bare searches off: the full store answers from now on.
    const auto give_up = [&] {
        kept.bus.close();
        kept.off.store(true);
        return BareSearch::ask_fully;
    };
    if (!kept.bus.is_open() && !kept.bus.open(session_bus_socket(), deadline)) return give_up();

    std::vector<
        std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string>>
        calls;
    Writer get;
    get.text("org.freedesktop.Secret.Collection");
    get.text("Locked");
    calls.emplace_back(default_alias_path, "org.freedesktop.DBus.Properties", "Get", "ss", get.take());
    for (const std::string& account : accounts) {
        Writer search;
        search.u32(0);  // the array's length, written below
        search.align(8);
        const std::size_t entries = search.size();
        for (const auto& [key, value] :
             {std::pair{"service", service}, std::pair{"account", std::string_view(account)}}) {
            search.align(8);
            search.text(key);
            search.text(value);
        }
        search.put_u32_at(0, static_cast<std::uint32_t>(search.size() - entries));
        calls.emplace_back(secrets_path, "org.freedesktop.Secret.Service", "SearchItems", "a{ss}",
                           search.take());
    }
    const auto serials = kept.bus.call(calls);
    if (!serials) return give_up();

    // The first answer is the default collection's lock, then one per account.
    std::vector<std::optional<Found>> answers(serials->size());
    for (std::size_t waiting = answers.size(); waiting > 0;) {
        const auto message = kept.bus.next(deadline);
        if (!message) return give_up();
        if (!message->reply_to) continue;  // a signal, such as the bus's NameAcquired
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (*message->reply_to != (*serials)[i] || answers[i]) continue;
            answers[i] = i == 0 ? default_locked_answer(*message) : search_answer(*message);
            --waiting;
        }
    }
    bool any = false;
    for (const auto& answer : answers) {
        // An error (no service, no default collection, no alias paths) or an answer not understood.
        if (*answer == Found::unsure) return give_up();
        any = any || *answer == Found::some;
    }
    if (!any) return BareSearch::not_found;
    // A match, or a locked default collection: the full store reads, or unlocks, or tells.
    return BareSearch::ask_fully;
}

}  // namespace tavlin::platform
