// The device-key page commands against a real gnome-keyring, checked by programs that share no
// code with ours: openssl parses the answered key and verifies the signature, secret-tool counts
// the keyring's items.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app_base/state.hpp"
#include "core/encoding.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "platform/key_store.hpp"
#include "support/file_bytes.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"

namespace tavlin::device_key {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the pipe could not be opened or the command did not exit normally, so
// neither can pass for exit code 0.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs a command line made only of fixed words and paths of our own temporary directory.
Ran run(const std::string& command) {
    Ran r;
    // popen captures standard output only; folding standard error into it lets a failed check
    // print what the program complained about.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    // fread may return less than a full buffer, so the loop runs until it returns 0. Appending
    // with a length keeps zero bytes, and reading to the end before pclose lets the command finish
    // writing.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.output.append(buffer, n);
    const int status = pclose(pipe);
    // pclose returns a wait status and not the exit code, so the code has to be extracted from it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The part must not be empty,
// or the search would stay at one position forever.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class DeviceKeyKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::keyring_requested()) GTEST_SKIP() << "runs under tests/run-with-keyring";
        ASSERT_TRUE(testing::on_private_keyring_bus());
        // The page commands must reach the Secret Service, not the test hooks' memory store.
        ASSERT_EQ(std::getenv("TAVLIN_KEY_STORE"), nullptr);
        dir_.emplace("tavlin-keyring-");
    }
    // Runs even after SetUp skipped or failed early, when dir_ is still empty and the reset does
    // nothing.
    void TearDown() override { dir_.reset(); }

    fs::path put(const std::string& name, ByteView bytes) const {
        const fs::path path = dir_->path() / name;
        test_support::write_bytes(path, to_string(bytes));
        return path;
    }

    // Without --all secret-tool would report a single match, and a leftover second item would go
    // unnoticed.
    static std::string device_key_items() {
        return run("secret-tool search --all service " +
                   platform::secret_service_name(platform::KeyStoreDeviceKeys::service))
            .output;
    }

    std::optional<test_support::TempDir> dir_;
};

TEST_F(DeviceKeyKeyring, OpensslAcceptsTheKeyAndVerifiesItsSignature) {
    auto answer = device_key_create();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["key_storage"], "secret_service");
    const std::string public_key = (*answer)["public_key"];
    // The DER form of an uncompressed P-256 public key is 91 bytes: 30 groups of three and one
    // byte over, so 31 groups of four base64 characters, 124 in all.
    ASSERT_EQ(public_key.size(), 124u);

    const fs::path der = put("device.der", base64_decode(public_key).value());
    const Ran parsed = run("openssl pkey -pubin -inform DER -in " + der.string() + " -noout -text");
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    // prime256v1 is the name OpenSSL prints for P-256.
    EXPECT_NE(parsed.output.find("prime256v1"), std::string::npos) << parsed.output;

    const std::string message = "POST /vault/desktop/pair\n1700000000";
    auto signature = device_key_sign(message);
    ASSERT_TRUE(signature) << signature.error().text();
    const fs::path sig = put("message.sig", base64_decode(*signature).value());
    const fs::path msg = put("message.txt", byte_view(message));
    // openssl hashes the file itself and expects a DER signature, so this passes only if
    // device_key_sign signs the SHA-256 of exactly these bytes, line break included, and answers
    // in that form.
    const Ran verified = run("openssl dgst -sha256 -verify " + der.string() + " -keyform DER -signature " +
                             sig.string() + " " + msg.string());
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;

    // One added byte must make the same signature fail, which shows that the check above depends
    // on the message.
    const fs::path other = put("other.txt", byte_view(message + "."));
    EXPECT_NE(run("openssl dgst -sha256 -verify " + der.string() + " -keyform DER -signature " +
                  sig.string() + " " + other.string())
                  .status,
              0);
}

TEST_F(DeviceKeyKeyring, CreatingTwiceLeavesOnePrivateKeyItem) {
    ASSERT_TRUE(device_key_create());
    const auto first = app_base::load_stored_or_default().pending_key;
    ASSERT_TRUE(device_key_create());
    const auto second = app_base::load_stored_or_default().pending_key;
    // Both optionals must hold a tag before the next line dereferences them.
    ASSERT_TRUE(first && second);
    ASSERT_NE(*first, *second);

    const std::string items = device_key_items();
    // Each item found is expected to print one account line, so counting those lines counts the
    // private keys kept.
    EXPECT_EQ(count(items, "attribute.account = "), 1u) << items;
    // The closing line break makes the whole tag match, not just the beginning of a longer one.
    EXPECT_NE(items.find("attribute.account = " + *second + "\n"), std::string::npos) << items;

    ASSERT_TRUE(device_key_forget());
    EXPECT_EQ(count(device_key_items(), "attribute.account = "), 0u);
    // With the key forgotten, signing answers that the computer is not connected, and does not
    // report a key store failure.
    auto signature = device_key_sign("after forgetting");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().text(), "this computer is not connected");
}

}  // namespace
}  // namespace tavlin::device_key
