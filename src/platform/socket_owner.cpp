#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "core/sys.hpp"

namespace tavlin::platform {
namespace {

// The kernel answers a sock_diag question at once; this only bounds a kernel that never does.
constexpr int kAnswerWaitMs = 2000;

struct Ends {
    sys::InetAddress peer;
    sys::InetAddress local;
};

std::optional<Ends> ends_of(int socket) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return std::nullopt;
    auto peer_address = sys::inet_address(reinterpret_cast<const sockaddr*>(&peer), peer_size);
    auto local_address = sys::local_address(socket);
    if (!peer_address || !local_address || peer_address->family() != local_address->family())
        return std::nullopt;
    return Ends{*peer_address, *local_address};
}

// The owner as sock_diag tells it; none when it names no socket, which is also how a kernel
// without the TCP part of sock_diag answers (ENOENT), so none is never the last word.
std::optional<SocketOwner> ask_sock_diag(const Ends& ends) {
    auto fd = sys::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
    if (!fd) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.header.nlmsg_seq = 1;
    inet_diag_req_v2& request = question.request;
    request.sdiag_family = static_cast<__u8>(ends.peer.family());
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // The socket asked about is the peer's: its own address is the source, ours the destination.
    request.id.idiag_sport = htons(ends.peer.port());
    request.id.idiag_dport = htons(ends.local.port());
    const auto peer_host = ends.peer.host_bytes();
    const auto local_host = ends.local.host_bytes();
    std::memcpy(request.id.idiag_src, peer_host.data(), peer_host.size());
    std::memcpy(request.id.idiag_dst, local_host.data(), local_host.size());
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd->get(), &question, sizeof question, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof question))
        return std::nullopt;
    pollfd readable{fd->get(), POLLIN, 0};
    if (::poll(&readable, 1, kAnswerWaitMs) != 1) return std::nullopt;
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    const ssize_t got = ::recv(fd->get(), answer.data(), answer.size(), 0);
    if (got <= 0) return std::nullopt;

    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_seq != question.header.nlmsg_seq) continue;
        if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->id.idiag_sport != request.id.idiag_sport ||
            found->id.idiag_dport != request.id.idiag_dport ||
            std::memcmp(found->id.idiag_src, request.id.idiag_src, sizeof request.id.idiag_src) != 0 ||
            std::memcmp(found->id.idiag_dst, request.id.idiag_dst, sizeof request.id.idiag_dst) != 0)
            return std::nullopt;
        return SocketOwner{found->idiag_uid, found->idiag_inode};
    }
    return std::nullopt;
}

// "0100007F:8F1E" as the kernel prints an address: each 32-bit word of it in hexadecimal as it
// lies in memory, then the port in host order.
bool same_end(std::string_view text, const sys::InetAddress& address) {
    const auto host = address.host_bytes();
    const std::size_t digits = host.size() * 2;
    if (text.size() != digits + 5 || text[digits] != ':') return false;
    for (std::size_t word = 0; word < host.size() / 4; ++word) {
        std::uint32_t value = 0;
        const char* first = text.data() + word * 8;
        const auto [end, error] = std::from_chars(first, first + 8, value, 16);
        if (error != std::errc() || end != first + 8) return false;
        if (std::memcmp(&value, host.data() + word * 4, 4) != 0) return false;
    }
    unsigned port = 0;
    const char* first = text.data() + digits + 1;
    const auto [end, error] = std::from_chars(first, first + 4, port, 16);
    return error == std::errc() && end == first + 4 && port == address.port();
}

std::optional<SocketOwner> look_in_proc(const Ends& ends) {
    std::ifstream table(ends.peer.family() == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local rem st queues tr:when retransmits uid timeout inode ...
        std::array<std::string_view, 10> fields;
        std::size_t count = 0;
        std::string_view rest = line;
        while (count < fields.size()) {
            const std::size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const std::size_t end = rest.find(' ');
            fields[count++] = rest.substr(0, end);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        if (count < fields.size() || !same_end(fields[1], ends.peer) || !same_end(fields[2], ends.local))
            continue;
        SocketOwner owner;
        const auto [uid_end, uid_error] =
            std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), owner.uid);
        const auto [inode_end, inode_error] =
            std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), owner.inode);
        if (uid_error != std::errc() || inode_error != std::errc()) return std::nullopt;
        return owner;
    }
    return std::nullopt;
}

// A socket no process holds any more (closed, waiting out its end) has no inode, and the
// kernel reports its owner as 0: it speaks for nobody.
std::optional<SocketOwner> held(std::optional<SocketOwner> owner) {
    if (owner && owner->inode == 0) return std::nullopt;
    return owner;
}

}  // namespace

std::optional<SocketOwner> local_peer_owner_from_proc(int socket) {
    const auto ends = ends_of(socket);
    return ends ? held(look_in_proc(*ends)) : std::nullopt;
}

std::optional<SocketOwner> local_peer_owner(int socket) {
    const auto ends = ends_of(socket);
    if (!ends) return std::nullopt;
    auto owner = ask_sock_diag(*ends);
    if (!owner) owner = look_in_proc(*ends);
    return held(owner);
}

}  // namespace tavlin::platform
