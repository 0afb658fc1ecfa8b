// The ssh tabs: the per-server agent sockets, the certificate each one serves (fetched, approved,
// cached and refused), and the open of a tab with its exact ssh command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/local_socket.hpp"
#include "support/temp_home.hpp"
#include "terminal/command_runner.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal_fakes.hpp"

namespace tavlin::terminal {
namespace {

using namespace std::chrono_literals;

// The access session expires by the wall clock; the source reads the same clock here.
const std::uint64_t now_seconds = unix_now();

// The wire form of an Ed25519 user certificate for `key_line`'s key, as far as this
// application reads it.
Bytes certificate_blob(const std::string& key_line, std::uint64_t serial, std::uint64_t valid_before) {
    // Everything after the first space is decoded, so the line must be the key type and the base64
    // with no comment behind it.
    const auto words = key_line.substr(key_line.find(' ') + 1);
    const Bytes key_blob = *base64_decode(words);
    // A public key blob is two wire strings, the type name and then the raw key. The name is read
    // only to move the reader on to the key.
    ssh::WireReader reader(key_blob);
    (void)reader.string();
    const auto key = *reader.string();
    // The wire format is big-endian, so the high half goes first: serial 7 becomes the words 0 and
    // 7.
    auto put_u64 = [](Bytes& out, std::uint64_t value) {
        ssh::put_u32(out, static_cast<std::uint32_t>(value >> 32));
        ssh::put_u32(out, static_cast<std::uint32_t>(value));
    };
    Bytes blob;
    // The order is that of an OpenSSH certificate: type, nonce, key, serial, kind, key id,
    // principals, valid after, valid before. A field moved or left out would make the reader take
    // the wrong bytes for the serial or the expiry.
    ssh::put_string(blob, std::string_view("ssh-ed25519-cert-v01@openssh.com"));
    ssh::put_string(blob, std::string_view("nonce-nonce-nonce-nonce-nonce-01"));
    ssh::put_string(blob, key);
    put_u64(blob, serial);
    // Kind 1 is a user certificate.
    ssh::put_u32(blob, 1);
    ssh::put_string(blob, std::string_view("key id"));
    ssh::put_string(blob, std::string_view(""));
    put_u64(blob, 0);
    put_u64(blob, valid_before);
    return blob;
}

// Corvane's certificate path as a test drives it: every post is recorded; `approve` makes the
// first ask of each key wait for the phone.
struct FakeCorvane {
    // Guards posts, which lookups on several threads may add to while count() reads.
    std::mutex mutex;
    std::vector<Json> posts;
    bool approve = false;
    // When set, each post fails with this, but only after it was recorded, so refused asks still
    // count.
    std::optional<Failure> refuse;
    std::uint64_t serial = 7;
    std::uint64_t valid_before = now_seconds + 300;
    std::chrono::milliseconds delay{0};

    Result<Json> post(std::string_view path, const Json& body) {
        // Sleeps before taking the lock, so two posts made at once would overlap here instead of
        // queueing, and both would show in the count.
        std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex);
        posts.push_back(Json{{"path", path}, {"body", body}});
        if (refuse) return std::unexpected(*refuse);
        // Only a body without an approval_id is held back. The follow-up carries the id and so
        // falls through to the certificate, which makes two posts for one approved ask.
        if (approve && !body.contains("approval_id"))
            return Json{{"approval_required", true},
                        {"approval_id", "ap-1"},
                        {"expires_at", "2030-01-01T00:00:00Z"},
                        {"display_number", 42}};
        // The certificate is built over the key that was sent, so it belongs to the key pair the
        // source holds for that item.
        const auto blob = certificate_blob(body["public_key"].get<std::string>(), serial, valid_before);
        // The valid_before beside the certificate is no time at all, so the expiry the source goes
        // by has to come from the blob.
        return Json{{"certificate", "ssh-ed25519-cert-v01@openssh.com " + base64_encode(blob)},
                    {"valid_before", "later"}};
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return posts.size();
    }
};

// Keeps what the source told the window, in three lists under one lock. add() takes the list to
// extend by reference, and of() returns a copy, so a test compares it without holding the lock.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> attention;
    std::vector<std::string> taps;
    void add(std::vector<std::string>& to, std::string text) {
        std::lock_guard lock(mutex);
        to.push_back(std::move(text));
    }
    std::vector<std::string> of(const std::vector<std::string>& list) {
        std::lock_guard lock(mutex);
        return list;
    }
};

// Joins a real certificate source to the fakes. Lookups post to corvane_, what the window would be
// told lands in heard_, and the time comes from now_, which stands still unless a test moves it.
class CertificateSourceTest : public ::testing::Test {
protected:
    // Leaves the terminal unlocked for 600 seconds as session acc-1. Tests that need it locked
    // hand over no session later on.
    void SetUp() override { set_terminal_session(*terminal_, std::string("acc-1"), 600, unix_now()); }

    CertificateServices services() {
        CertificateServices s;
        // The client only carries the session along. The post below ignores it and goes to the
        // fake, so no network is used.
        s.open_client = [](const std::string& session) {
            return Result<credentials::DesktopClient>(
                credentials::DesktopClient{"https://cvn.test", session, {}, {}, {}});
        };
        s.post = [this](const credentials::DesktopClient&, std::string_view path, const Json& body) {
            return corvane_.post(path, body);
        };
        // Returns at once, so waiting for an approval takes no real time here.
        s.pause = [](std::chrono::milliseconds) {};
        s.emit = [this](std::string_view name, const std::string& payload) {
            heard_.add(heard_.events, std::string(name) + " " + payload);
        };
        s.attention = [this](std::string_view reason) { heard_.add(heard_.attention, std::string(reason)); };
        // The source asks for a notice when it needs one, so this builds a new one per call, and
        // its text is recorded in taps.
        s.tap_notice = [this] {
            return TapNotice([this](std::string_view text) { heard_.add(heard_.taps, std::string(text)); });
        };
        // Atomic because lookups on other threads read it.
        s.now = [this] { return now_.load(); };
        return s;
    }

    std::shared_ptr<Terminal> terminal_ = std::make_shared<Terminal>();
    FakeCorvane corvane_;
    Heard heard_;
    std::atomic<std::uint64_t> now_{now_seconds};
    // Declared last because its initialiser needs terminal_, and its callbacks use the members
    // above. Members are destroyed in reverse, so the fixture lets go of the source before the
    // fakes.
    std::shared_ptr<CertificateSource> source_ = certificate_source(terminal_, services());
};

TEST_F(CertificateSourceTest, ThePhoneIsAskedOnceAndTheNoticeClearedAfter) {
    corvane_.approve = true;
    const auto serial = certificate_serial(*source_, "web-01");
    EXPECT_EQ(serial, std::optional<std::string>("7"));
    // The 42 is the display_number of the fake's first answer. The follow-up post adds no second
    // notice.
    EXPECT_EQ(
        heard_.of(heard_.taps),
        std::vector<std::string>{"Tap 42 on your Tavlin Authenticator. (a short-lived SSH certificate)"});
    EXPECT_EQ(heard_.of(heard_.events), std::vector<std::string>{"person-tap null"});
    // The first post is answered with approval_required and the second, naming ap-1, with the
    // certificate.
    ASSERT_EQ(corvane_.count(), 2u);
    EXPECT_EQ(corvane_.posts[0]["path"], "/vault/desktop/ssh/certificate");
    EXPECT_EQ(corvane_.posts[0]["body"]["item_id"], "web-01");
    EXPECT_EQ(corvane_.posts[1]["body"]["approval_id"], "ap-1");
    EXPECT_EQ(take_pending_approval("ap-1"), std::nullopt) << "the follow-up took the approval's expiry";

    // Cached: a second lookup asks nobody, and still clears the notice.
    EXPECT_TRUE(source_->certificate_for("web-01"));
    EXPECT_EQ(corvane_.count(), 2u);
    EXPECT_EQ(heard_.of(heard_.events).size(), 2u);
}

TEST_F(CertificateSourceTest, ACertificateNeedsMoreThanSixtySecondsLeft) {
    struct Case {
        std::uint64_t valid_before;
        std::size_t asks_after;
    };
    // The clock stands still, so the second lookup alone decides. With 61 seconds left the cached
    // certificate is served and one ask is enough, while with 60 the source asks again. The
    // largest value must count as far ahead, which it would not if read as a signed number, where
    // it is -1.
    const Case cases[] = {{now_seconds + 61, 1},
                          {now_seconds + 60, 2},
                          {std::numeric_limits<std::uint64_t>::max(), 1},  // OpenSSH's "forever"
                          {now_seconds, 2}};
    for (const auto& c : cases) {
        // The cache belongs to the terminal, so each case needs a new one, or it would be served
        // the certificate of the case before. The fake is shared, so its posts are cleared
        // instead.
        auto terminal = std::make_shared<Terminal>();
        set_terminal_session(*terminal, std::string("acc-1"), 600, unix_now());
        FakeCorvane& corvane = corvane_;
        {
            std::lock_guard lock(corvane.mutex);
            corvane.posts.clear();
        }
        corvane.valid_before = c.valid_before;
        auto source = certificate_source(terminal, services());
        // A certificate with too little time left is still handed out when fresh. It is only not
        // served a second time.
        ASSERT_TRUE(source->certificate_for("web-01"));
        ASSERT_TRUE(source->certificate_for("web-01"));
        EXPECT_EQ(corvane.count(), c.asks_after) << c.valid_before;
    }
}

TEST_F(CertificateSourceTest, TwoLookupsAtOnceMakeOneRequest) {
    // Holds the first request open long enough for the second lookup to arrive while it is under
    // way. Without it the second could simply find a finished cache entry, and sharing one request
    // would go untested.
    corvane_.delay = 100ms;
    std::vector<std::jthread> lookups;
    std::atomic<int> served{0};
    for (int i = 0; i < 2; ++i)
        lookups.emplace_back([&] {
            if (source_->certificate_for("web-01")) ++served;
        });
    // Destroying a jthread joins it, so both lookups are over before the counts are read.
    lookups.clear();
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(corvane_.count(), 1u);
}

TEST_F(CertificateSourceTest, LockedOrRefusedTellsTheWindowAndOffersNothing) {
    {
        // Only web-01 gets a title. db-02 has none, so its refusal below speaks of "your server".
        std::lock_guard lock(terminal_->titles->mutex);
        terminal_->titles->titles["web-01"] = "Web one";
    }
    corvane_.refuse =
        failure("not_enabled", "Zuzid SSH certificates are not turned on for your organisation yet.");
    // Each refused lookup first clears the tap notice and then tells the window why. A refusal
    // does not ask for attention, which the locked case further down does.
    EXPECT_FALSE(source_->certificate_for("web-01"));
    EXPECT_FALSE(source_->certificate_for("db-02"));
    EXPECT_EQ(
        heard_.of(heard_.events),
        (std::vector<std::string>{
            "person-tap null",
            R"(ssh-refused {"server":"Web one","code":"not_enabled","message":"Zuzid SSH certificates are not turned on for your organisation yet."})",
            "person-tap null",
            R"(ssh-refused {"server":"your server","code":"not_enabled","message":"Zuzid SSH certificates are not turned on for your organisation yet."})"}));
    EXPECT_TRUE(heard_.of(heard_.attention).empty());

    // Handing over no session locks the terminal. The count is taken next, so the last check shows
    // that a locked lookup posts nothing.
    set_terminal_session(*terminal_, std::nullopt, 0, unix_now());
    const std::size_t asked = corvane_.count();
    EXPECT_FALSE(source_->certificate_for("web-01"));
    EXPECT_EQ(
        heard_.of(heard_.events).back(),
        R"(ssh-refused {"server":"Web one","code":"vault_locked","message":"Unlock Tavlin Zuzid to ssh to this server with its certificate."})");
    // The attention reason names the item id, while the event above carries the title.
    EXPECT_EQ(heard_.of(heard_.attention), std::vector<std::string>{"ssh-locked:web-01"});
    EXPECT_EQ(corvane_.count(), asked);
}

TEST_F(CertificateSourceTest, SignsOnlyForTheCachedCertificateWhileUnlocked) {
    const auto blob = source_->certificate_for("web-01");
    ASSERT_TRUE(blob);
    const Bytes data = to_bytes("userauth request");
    const auto signature = source_->sign_for("web-01", *blob, data);
    ASSERT_TRUE(signature);
    Bytes public_key;
    {
        // The key pair is made inside the source, so its public half is read from the cache entry,
        // under the cache's own lock.
        std::lock_guard lock(terminal_->certificates->mutex);
        public_key = terminal_->certificates->entries["web-01"]->key.public_key;
    }
    EXPECT_TRUE(ed25519_verify(public_key, data, *signature));

    // Flips one bit in the last byte, which is part of valid_before. The key inside is unchanged,
    // so this shows that the whole certificate must match the cached one and not just its key.
    Bytes other = *blob;
    other.back() ^= 1;
    EXPECT_FALSE(source_->sign_for("web-01", other, data));
    // db-02 never fetched a certificate, so even a genuine blob from another item gets no
    // signature.
    EXPECT_FALSE(source_->sign_for("db-02", *blob, data));
    set_terminal_session(*terminal_, std::nullopt, 0, unix_now());
    EXPECT_FALSE(source_->sign_for("web-01", *blob, data));
}

TEST(PendingApprovals, KeepsTheNewestThirtyTwoOncePerId) {
    // Stores p0 to p32, one more than the 32 kept, so p0 is dropped. Storing p5 again replaces its
    // text instead of adding a second entry, so the second take of p5 finds nothing.
    for (int i = 0; i < 33; ++i) remember_pending_approval("p" + std::to_string(i), "e" + std::to_string(i));
    remember_pending_approval("p5", "again");
    EXPECT_EQ(take_pending_approval("p0"), std::nullopt);
    EXPECT_EQ(take_pending_approval("p5"), std::optional<std::string>("again"));
    EXPECT_EQ(take_pending_approval("p5"), std::nullopt);
    EXPECT_EQ(take_pending_approval("p32"), std::optional<std::string>("e32"));
    // The store is shared by the whole process, so it is emptied here to keep these ids from tests
    // that run later.
    for (int i = 0; i < 33; ++i) (void)take_pending_approval("p" + std::to_string(i));
}

// ---- sockets ----------------------------------------------------------------------------------------

struct NoCertificate final : CertificateSource {
    // With nothing to offer on either call, the sockets can be tested without a session, a key or
    // a request.
    std::optional<Bytes> certificate_for(const std::string&) override { return std::nullopt; }
    std::optional<Bytes> sign_for(const std::string&, ByteView, ByteView) override { return std::nullopt; }
};

TEST(ServerSockets, OnePrivateSocketPerServerNamedByTheItem) {
    test_support::TempHome home("tavlin-sock-");
    // The name comes from the item id alone, so the same server gets the same path on each run.
    // The command line expected further down relies on it.
    EXPECT_EQ(socket_file_name("web-01"), "0b9d9f06cc8cf447.sock");
    Terminal terminal;
    auto source = std::make_shared<NoCertificate>();
    const auto path = ensure_server_socket(terminal, "web-01", source);
    ASSERT_TRUE(path) << failure_text(path.error());
    EXPECT_EQ(*path, home.path() / ".tavlin" / "ssh" / "0b9d9f06cc8cf447.sock");
    EXPECT_EQ(ensure_server_socket(terminal, "web-01", source), path);
    struct stat folder {};
    struct stat socket {};
    ASSERT_EQ(::stat(path->parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(path->c_str(), &socket), 0);
    // The mask keeps the permission and special bits and drops the file type, so an extra bit such
    // as setgid would fail the check. The file type is looked at separately.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));

    // This process of the same user, which is no ssh, is closed unread: the frame may already
    // find it closed, and nothing ever comes back.
    auto refused = ssh::connect_socket(*path);
    ASSERT_TRUE(refused);
    (void)ssh::write_frame(refused->get(), Bytes{11});
    EXPECT_FALSE(ssh::read_frame(refused->get()));

    // Stopping also removes the socket file, so no dead path is left behind.
    stop_server_sockets(terminal);
    EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST(ServerSockets, TheAgentAnswersThePeersItsRuleAdmits) {
    test_support::TempHome home("tavlin-sock-");
    // No descriptor is negative, so a value of 0 or more shows that the rule was asked.
    int seen_peer = -1;
    // The rule is handed in, and this one admits each caller. With the real rule the test process
    // would be turned away before its frame was read.
    auto started = ServerSocket::start(home.path() / "s", "web-01", std::make_shared<NoCertificate>(),
                                       [&seen_peer](int socket) {
                                           seen_peer = socket;
                                           return true;
                                       });
    ASSERT_TRUE(started) << started.error();
    // No certificate, no identity.
    auto connection = ssh::connect_socket((*started)->path());
    ASSERT_TRUE(connection);
    // In the ssh agent protocol 11 asks for the identities. The answer is 12 followed by a
    // four-byte count, here zero.
    ASSERT_TRUE(ssh::write_frame(connection->get(), Bytes{11}));
    const auto answer = ssh::read_frame(connection->get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Bytes{12, 0, 0, 0, 0}));
    // Read only after the answer arrived, by which time the rule has run.
    EXPECT_GE(seen_peer, 0);
    // The real rule: the ssh client of this user and nothing else.
    EXPECT_FALSE(is_ssh_of_this_user(connection->get()));
}

TEST(ServerSockets, AHomeTooLongForASocketFailsWithTheSystemsText) {
    test_support::TempHome home("tavlin-sock-");
    // A Unix socket address holds little more than 100 bytes, so a folder name of 120 cannot fit.
    // The folder is created all the same, so that the length is what fails and not a missing
    // directory.
    const auto deep = home.path() / std::string(120, 'h');
    std::filesystem::create_directories(deep);
    home.set_env("HOME", deep.string());
    Terminal terminal;
    const auto path = ensure_server_socket(terminal, "web-01", std::make_shared<NoCertificate>());
    ASSERT_FALSE(path);
    EXPECT_EQ(failure_text(path.error()),
              "ssh_failed: the server's ssh socket did not start (File name too long)");
}

// ---- the open ----------------------------------------------------------------------------------------

// Corvane's terminal calls with a chosen open answer.
class TabCalls final : public TerminalCalls {
public:
    Result<OpenedTerminal> open_with(const std::string& item_id, const std::optional<std::string>& serial,
                                     const std::optional<std::string>& ticket) override {
        std::lock_guard lock(mutex);
        // A missing serial or ticket is recorded as "-", so a test can compare plain strings.
        opens.push_back({item_id, serial.value_or("-"), ticket.value_or("-")});
        return answer;
    }
    Result<HeartbeatEnds> heartbeat(const std::vector<std::string>&) override { return HeartbeatEnds{}; }
    Result<void> end(const std::string& id, EndCause cause) override {
        std::lock_guard lock(mutex);
        ends.emplace_back(id, cause);
        return {};
    }
    Result<void> suggestion(const std::string&, const std::string&, const std::string&,
                            std::uint64_t) override {
        return {};
    }
    std::optional<std::string> device_header() override { return std::nullopt; }
    bool session_check() override { return true; }
    Result<bool> status() override { return true; }
    Result<std::string> open_local(const std::string&) override { return std::unexpected(failure("x", "")); }

    std::mutex mutex;
    std::vector<std::vector<std::string>> opens;
    std::vector<std::pair<std::string, EndCause>> ends;
    Result<OpenedTerminal> answer = OpenedTerminal{"ts_1", "127.0.0.1", 2222, false};
};

// Records what ssh would have been started with and runs a stand-in that echoes its input.
class RecordingSpawner final : public ssh::PtySpawner {
public:
    ssh::PtyResult spawn_in_pty(const std::vector<std::string>& words, std::uint16_t columns,
                                std::uint16_t rows) override {
        asked.push_back(words);
        size = {columns, rows};
        // A real child on a real pty keeps the session alive and sends its input back, without any
        // server.
        return ssh::PtySpawner::spawn_in_pty({"/bin/cat"}, columns, rows);
    }
    std::vector<std::vector<std::string>> asked;
    std::pair<std::uint16_t, std::uint16_t> size;
};

// Adds what an open needs to the certificate fixture: a temporary home for the sockets, a session
// table over the recording calls and spawner, and a sink for the output.
class OpenTabTest : public CertificateSourceTest {
protected:
    SshTabRequest request(std::string item, std::string login, std::uint16_t columns = 80,
                          std::uint16_t rows = 24) {
        // Filled in by position: the nullopt is the ticket and the last value the session, which
        // matches the one SetUp unlocked. Tests change single fields afterwards.
        return SshTabRequest{table_,       std::move(item), std::move(login),    columns, rows,
                             std::nullopt, sink_,           std::string("acc-1")};
    }

    test_support::TempHome home_{"tavlin-tab-"};
    std::shared_ptr<TabCalls> calls_ = std::make_shared<TabCalls>();
    std::shared_ptr<RecordingSpawner> spawner_ = std::make_shared<RecordingSpawner>();
    // Comes after calls_ and spawner_ because it is built from them, and members are initialised
    // in the order they are declared.
    std::shared_ptr<SessionTable> table_ =
        std::make_shared<SessionTable>(std::filesystem::path("/usr/bin/ssh"), calls_, spawner_);
    std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
};

TEST_F(OpenTabTest, StartsSshWithTheFifteenArgumentsAndTheServersSocket) {
    const auto id = open_ssh_tab(*terminal_, source_, request("web-01", "tvz-deploy", 5, 1));
    ASSERT_TRUE(id) << failure_text(id.error());
    EXPECT_EQ(*id, "ts_1");
    const std::string socket = (home_.path() / ".tavlin/ssh/0b9d9f06cc8cf447.sock").string();
    ASSERT_EQ(spawner_->asked.size(), 1u);
    // Fifteen words counting the program itself. The "--" ends the options, so ssh takes the word
    // after it as the host and never as an option.
    EXPECT_EQ(spawner_->asked[0],
              (std::vector<std::string>{"/usr/bin/ssh", "-o", "VerifyHostKeyDNS=no", "-o",
                                        "IdentityAgent=" + socket, "-o", "ForwardAgent=no", "-o",
                                        "ServerAliveInterval=30", "-l", "tvz-deploy", "-p", "2222", "--",
                                        "127.0.0.1"}));
    // A window of 5 by 1 was asked for, and the pty is opened with 10 by 2 instead.
    EXPECT_EQ(spawner_->size, (std::pair<std::uint16_t, std::uint16_t>{10, 2}));
    // The 7 is the serial of the fake's certificate, so the certificate was fetched before Corvane
    // was asked to open the session.
    EXPECT_EQ(calls_->opens, (std::vector<std::vector<std::string>>{{"web-01", "7", "-"}}));
    auto session = find_terminal_session(*table_, "ts_1");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->agent_socket, socket);
    EXPECT_EQ(session->login, "tvz-deploy");
    EXPECT_FALSE(session->local);

    ASSERT_TRUE(write_to_session(*table_, "ts_1", "ping\n"));
    // The output arrives on its own time, so this looks up to 200 times, 10 ms apart, about two
    // seconds in all. The lock is released before each sleep so the sink can take more.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(sink_->mutex);
            std::string seen;
            // Joined before the search, because a read may split the word between two chunks.
            for (const auto& chunk : sink_->chunks) seen += chunk.second;
            if (seen.find("ping") != std::string::npos) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(sink_->mutex);
        EXPECT_FALSE(sink_->chunks.empty());
    }
    end_session(*table_, "ts_1", EndCause::closed);
    EXPECT_EQ(sink_->ended_with(), std::vector<EndCause>{EndCause::closed});
    // The server's socket was started with source_, whose callbacks use this fixture, so it is
    // stopped while the members still exist.
    stop_server_sockets(*terminal_);
}

TEST_F(OpenTabTest, RefusesWhatItCannotOpen) {
    struct Case {
        const char* name;
        std::string item, login;
        Result<OpenedTerminal> answer;
        std::string failure;
        // True where Corvane had already made a session that must be ended again. The item and the
        // login are refused before the open, so there is nothing to end. A bad host or port shows
        // only in the answer, after the session exists.
        bool corvane_told;
    };
    const std::string bad_shape = "unexpected_answer: Corvane's answer is not the documented shape";
    const std::string bad_login =
        "login_invalid: Type the server's login: a plain user name such as ubuntu or deploy.";
    // The login _a.b-c is itself accepted, since that case fails on its host. A host that starts
    // with a hyphen is refused even though the command line has "--" before it.
    const Case cases[] = {
        {"item with a slash", "web/01", "ubuntu", OpenedTerminal{"ts_1", "h", 22, false},
         "not_found: That server is not in your vault, or you may not ssh to it.", false},
        {"item of 65", std::string(65, 'a'), "ubuntu", OpenedTerminal{"ts_1", "h", 22, false},
         "not_found: That server is not in your vault, or you may not ssh to it.", false},
        {"login with a capital", "web-01", "Ubuntu", OpenedTerminal{"ts_1", "h", 22, false}, bad_login,
         false},
        {"login with a space", "web-01", "a b", OpenedTerminal{"ts_1", "h", 22, false}, bad_login, false},
        {"login of 33", "web-01", std::string(33, 'a'), OpenedTerminal{"ts_1", "h", 22, false}, bad_login,
         false},
        {"host as an option", "web-01", "_a.b-c", OpenedTerminal{"ts_2", "-oProxyCommand=x", 22, false},
         bad_shape, true},
        {"host with a space", "web-01", "deploy", OpenedTerminal{"ts_3", "a b", 22, false}, bad_shape, true},
        {"port 0", "web-01", "deploy", OpenedTerminal{"ts_4", "example.org", 0, false}, bad_shape, true},
        {"Corvane refuses", "web-01", "deploy", std::unexpected(failure("not_found", "no such server")),
         "not_found: no such server", false},
    };
    for (const auto& c : cases) {
        calls_->answer = c.answer;
        // Only ends is cleared for each case. The spawner's list is not, since it has to stay
        // empty through all of them.
        calls_->ends.clear();
        const auto opened = open_ssh_tab(*terminal_, source_, request(c.item, c.login));
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(failure_text(opened.error()), c.failure) << c.name;
        EXPECT_TRUE(spawner_->asked.empty()) << c.name;
        // The session id is read from the answer just in this branch, because the case where
        // Corvane refuses holds a failure and has no id.
        if (c.corvane_told)
            EXPECT_EQ(calls_->ends,
                      (std::vector<std::pair<std::string, EndCause>>{{c.answer->session_id, EndCause::exit}}))
                << c.name;
        else
            EXPECT_TRUE(calls_->ends.empty()) << c.name;
    }
    // No refused open leaves a session in the table.
    EXPECT_TRUE(table_->sessions.empty());

    // The ssh path is fixed when the table is built, so a computer without ssh needs a table of
    // its own.
    auto no_ssh = std::make_shared<SessionTable>(std::nullopt, calls_, spawner_);
    auto missing = request("web-01", "deploy");
    missing.table = no_ssh;
    EXPECT_EQ(
        failure_text(open_ssh_tab(*terminal_, source_, missing).error()),
        "ssh_missing: This computer has no ssh at /usr/bin/ssh, so Tavlin Zuzid cannot open a terminal.");
    stop_server_sockets(*terminal_);
}

TEST_F(OpenTabTest, AnOpenWithoutACertificateStillOpensWithoutASerial) {
    // Getting no certificate does not stop the open. The serial is left out, recorded as "-", and
    // the tab starts all the same.
    corvane_.refuse = failure("approval_timed_out", "late");
    auto relayed = request("web-01", "deploy");
    relayed.ticket = "tk-1";
    // This request has a ticket in place of a session, and the ticket is passed on to Corvane
    // unchanged.
    relayed.session.reset();
    const auto id = open_ssh_tab(*terminal_, source_, relayed);
    ASSERT_TRUE(id) << failure_text(id.error());
    EXPECT_EQ(calls_->opens, (std::vector<std::vector<std::string>>{{"web-01", "-", "tk-1"}}));
    end_session(*table_, *id, EndCause::closed);
    stop_server_sockets(*terminal_);
}

}  // namespace
}  // namespace tavlin::terminal
