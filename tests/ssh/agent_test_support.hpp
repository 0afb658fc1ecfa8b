// Builders of SSH agent protocol data for the agent suites, and a stand-in ssh-agent on one end of
// a socket pair for a KeyAgent whose other end the code under test holds.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <thread>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/key_agent.hpp"

namespace tavlin::ssh::testing {

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes u32_bytes(std::uint32_t value) {
    Bytes out;
    put_u32(out, value);
    return out;
}

// The data ssh asks an agent to sign for a publickey login.
inline Bytes userauth_data(std::string_view user, std::string_view algorithm, ByteView key_blob,
                           const std::optional<Bytes>& host_key = std::nullopt) {
    Bytes data = ssh_string(std::string(32, 's'));
    data.push_back(50);
    put_string(data, user);
    put_string(data, "ssh-connection");
    put_string(data, host_key ? "publickey-hostbound-v00@openssh.com" : "publickey");
    data.push_back(1);
    put_string(data, algorithm);
    put_string(data, key_blob);
    if (host_key) put_string(data, *host_key);
    return data;
}

inline Bytes sshsig_data(std::string_view name_space, std::string_view hash, std::size_t hash_length,
                         std::string_view reserved = "") {
    Bytes data = to_bytes("SSHSIG");
    put_string(data, name_space);
    put_string(data, reserved);
    put_string(data, hash);
    put_string(data, Bytes(hash_length, 0xAB));
    return data;
}

// The payload of a sign request after its type byte.
inline Bytes sign_request(ByteView key_blob, ByteView data, std::uint32_t flags) {
    Bytes request;
    put_string(request, key_blob);
    put_string(request, data);
    put_u32(request, flags);
    return request;
}

// An ECDSA P-256 key as a vault signing key: its SSH blob and its "public_key_openssh" line.
struct P256Key {
    P256PrivateKey key;
    Bytes point;
    Bytes blob;
    std::string openssh;
};
inline P256Key make_p256_key() {
    P256Key out{*p256_generate(), {}, {}, {}};
    out.point = *p256_public_point(*p256_public_key(out.key));
    out.blob = ssh_string("ecdsa-sha2-nistp256");
    put_string(out.blob, "nistp256");
    put_string(out.blob, out.point);
    out.openssh = "ecdsa-sha2-nistp256 " + base64_encode(out.blob);
    return out;
}

inline Bytes rsa_like_blob(std::string_view tag = "n") {
    Bytes blob = ssh_string("ssh-rsa");
    put_string(blob, Bytes{1, 0, 1});
    put_string(blob, to_bytes(tag));
    return blob;
}

inline Bytes ed25519_blob(std::uint8_t fill) {
    Bytes blob = ssh_string("ssh-ed25519");
    put_string(blob, Bytes(32, fill));
    return blob;
}

// A KeyAgent whose connection goes to `reply`, played on a thread: it gets each framed request
// and answers the raw bytes it returns (framed by the caller, or not, to test bad lengths).
// An empty answer closes the connection.
class FakeSshAgent {
public:
    explicit FakeSshAgent(std::vector<KeyAgentIdentity> identities, std::function<Bytes(const Bytes&)> reply)
        : agent(std::make_shared<KeyAgent>()) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        agent->connection = sys::Fd(pair[0]);
        agent->identities = std::move(identities);
        theirs_ = sys::Fd(pair[1]);
        thread_ = std::thread([this, reply = std::move(reply)] {
            for (;;) {
                auto request = read_frame(theirs_.get());
                if (!request) return;
                requests.push_back(*request);
                const Bytes answer = reply(*request);
                if (answer.empty()) {
                    ::shutdown(theirs_.get(), SHUT_RDWR);
                    return;
                }
                (void)::send(theirs_.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~FakeSshAgent() {
        ::shutdown(theirs_.get(), SHUT_RDWR);
        if (agent->connection) ::shutdown(agent->connection->get(), SHUT_RDWR);
        thread_.join();
    }

    static Bytes framed(const Bytes& payload) {
        return concat({u32_bytes(static_cast<std::uint32_t>(payload.size())), payload});
    }

    std::shared_ptr<KeyAgent> agent;
    std::vector<Bytes> requests;

private:
    sys::Fd theirs_;
    std::thread thread_;
};

}  // namespace tavlin::ssh::testing
