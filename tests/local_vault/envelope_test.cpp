/*
 * Checks how a JSON envelope is sealed and opened under a data key and a context, and how that key
 * is read, stored and created through an in-memory key store. The envelope cases seal real data,
 * take the nonce and ct out with seal_parts, and put the text together again with object_text, so
 * that a chosen part can be wrong while the rest stays genuine. The key cases compare what the
 * functions return with the raw bytes in the store, and make the store fail on purpose to see
 * which error comes out.
 */
#include "local_vault/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.hpp"
#include "platform/key_store.hpp"

namespace tavlin::local_vault {
namespace {

// Both keys have the right length and differ in their bytes alone, so a refusal under key_b comes
// from the key's value and not from its size.
const Bytes key_a(kDataKeySize, 0x11);
const Bytes key_b(kDataKeySize, 0x22);

// On a failed open, value() throws, which ends the test as a failure instead of comparing against
// nothing.
std::string plain_of(const std::optional<SecretBytes>& opened) {
    return to_string(opened.value().view());
}

std::string error_text(const CommandError& e) {
    return e.text();
}

// The three members of a sealed envelope, to be put together again in good or bad ways.
struct Parts {
    std::string nonce;
    std::string ct;
};

// Seals under key_a in every case. A failed seal is reported but does not stop the test: "{}" is
// parsed instead, and both parts come back empty.
Parts seal_parts(std::string_view plaintext, std::string_view context = kDeviceOnlyVault.context) {
    auto sealed = seal_envelope(key_a, context, byte_view(plaintext));
    EXPECT_TRUE(sealed) << (sealed ? "" : error_text(sealed.error()));
    const Json object = Json::parse(sealed.value_or("{}"));
    return {object.value("nonce", ""), object.value("ct", "")};
}

// Callers pass plain Bytes, which turn into a successful Result on the way in.
std::string b64(const Result<Bytes>& bytes) {
    return base64_encode(bytes.value());
}

// v goes in without quotes, so a caller can write 1, 1.0 or a quoted "1" and choose the JSON type.
// Nothing is escaped, which holds as long as the nonce and ct are base64.
std::string object_text(std::string_view v, std::string_view nonce, std::string_view ct) {
    return "{\"v\":" + std::string(v) + ",\"nonce\":\"" + std::string(nonce) + "\",\"ct\":\"" +
           std::string(ct) + "\"}";
}

TEST(Envelope, SealsCompactOrderedJsonWithAFreshNonceEachTime) {
    const std::string plaintext = "{\"items\":[]}";
    auto first = seal_envelope(key_a, kDeviceOnlyVault.context, byte_view(plaintext));
    auto second = seal_envelope(key_a, kDeviceOnlyVault.context, byte_view(plaintext));
    ASSERT_TRUE(first && second);

    // A third sealing of the same text, used for its lengths; its nonce belongs to neither first
    // nor second.
    const Parts parts = seal_parts(plaintext);
    EXPECT_NE(*first, *second);
    // 16 base64 characters without padding carry 12 bytes.
    EXPECT_EQ(parts.nonce.size(), 16u);
    EXPECT_EQ(base64_decode(parts.ct)->size(), plaintext.size() + kAesGcmTagSize);
    // Exactly these members, in this order, without blanks.
    const Json read = Json::parse(*first);
    // Parsing alone would accept blanks and any order. Building the text again from the parsed
    // values and comparing it whole is what pins the layout.
    EXPECT_EQ(*first, object_text("1", read["nonce"].get<std::string>(), read["ct"].get<std::string>()));

    EXPECT_EQ(plain_of(open_envelope(key_a, kDeviceOnlyVault.context, byte_view(*first))), plaintext);
    EXPECT_EQ(plain_of(open_envelope(key_a, kDeviceOnlyVault.context, byte_view(*second))), plaintext);
}

TEST(Envelope, EmptyPlaintextIsTheTagAlone) {
    const Parts parts = seal_parts("");
    EXPECT_EQ(base64_decode(parts.ct)->size(), kAesGcmTagSize);
    const auto opened =
        open_envelope(key_a, kDeviceOnlyVault.context, byte_view(object_text("1", parts.nonce, parts.ct)));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Envelope, OpensOnlyWhatItSealedUnderTheSameKeyAndContext) {
    // 20 bytes of plaintext make 36 of ct, whose base64 needs no padding; 21 make 37, which does.
    const Parts even = seal_parts("twenty bytes exactly");
    const Parts padded = seal_parts("twenty-one bytes here");
    const Parts empty = seal_parts("");
    // The case without padding cuts at the first '='. If there were none, find would give npos,
    // substr would keep the whole ct, and the case would test a good envelope.
    ASSERT_EQ(padded.ct.back(), '=');
    const Bytes nonce = base64_decode(even.nonce).value();
    Bytes changed_ct = base64_decode(even.ct).value();
    // Flips one bit of byte 18 of 36. Encoded again, this is still well-formed base64 of the same
    // length, so the refusal has to come from the cipher's authentication.
    changed_ct[changed_ct.size() / 2] ^= 0x01;
    std::string one_char = even.ct;
    // Picks a letter that differs from the one there, so the text changes whatever the random
    // nonce made of it.
    one_char[4] = one_char[4] == 'A' ? 'B' : 'A';
    Bytes short_ct = base64_decode(empty.ct).value();
    // 15 bytes is one short of a tag. They encode to 20 characters with no padding, so the base64
    // itself is in order.
    short_ct.pop_back();

    // The defaults let a row name just what differs from a normal open. A row with another key has
    // to spell out the context too, as key comes last.
    struct Case {
        bool opens;
        const char* what;
        std::string file;
        std::string_view context = kDeviceOnlyVault.context;
        Bytes key = key_a;
    };
    // The rows that open show what the reader tolerates around a genuine nonce and ct; the others
    // must be refused.
    const Case cases[] = {
        {true, "the envelope as sealed", object_text("1", even.nonce, even.ct)},
        {true, "an extra member",
         "{\"v\":1,\"note\":\"kept by hand\",\"nonce\":\"" + even.nonce + "\",\"ct\":\"" + even.ct + "\"}"},
        {true, "members in another order",
         "{\"ct\":\"" + even.ct + "\",\"v\":1,\"nonce\":\"" + even.nonce + "\"}"},
        {true, "the array form", "[1,\"" + even.nonce + "\",\"" + even.ct + "\"]"},
        {true, "white space around", " \n" + object_text("1", even.nonce, even.ct) + "\r\n\t "},
        {true, "the padded ct as sealed", object_text("1", padded.nonce, padded.ct)},

        {false, "another sealing context", object_text("1", even.nonce, even.ct), kShareHistoryVault.context},
        {false, "another data key", object_text("1", even.nonce, even.ct), kDeviceOnlyVault.context, key_b},
        {false, "a data key of 31 bytes", object_text("1", even.nonce, even.ct), kDeviceOnlyVault.context,
         Bytes(31, 0x11)},
        {false, "v 2", object_text("2", even.nonce, even.ct)},
        {false, "v 0", object_text("0", even.nonce, even.ct)},
        {false, "v 256", object_text("256", even.nonce, even.ct)},
        {false, "v 1.0", object_text("1.0", even.nonce, even.ct)},
        {false, "v as text", object_text("\"1\"", even.nonce, even.ct)},
        {false, "a nonce of 11 bytes", object_text("1", b64(Bytes(nonce.begin(), nonce.end() - 1)), even.ct)},
        {false, "a nonce of 13 bytes",
         object_text("1", b64([&] {
                         // The first 12 bytes stay the genuine nonce, so a reader that cut the
                         // extra byte off would open this one.
                         Bytes n = nonce;
                         n.push_back(0);
                         return n;
                     }()),
                     even.ct)},
        {false, "a ct of 15 bytes", object_text("1", empty.nonce, base64_encode(short_ct))},
        {false, "a ct without its padding",
         object_text("1", padded.nonce, padded.ct.substr(0, padded.ct.find('=')))},
        {false, "one character of ct changed", object_text("1", even.nonce, one_char)},
        {false, "one bit of ct changed", object_text("1", even.nonce, base64_encode(changed_ct))},
        {false, "no ct", "{\"v\":1,\"nonce\":\"" + even.nonce + "\"}"},
        {false, "v given twice",
         "{\"v\":1,\"v\":1,\"nonce\":\"" + even.nonce + "\",\"ct\":\"" + even.ct + "\"}"},
        {false, "text after the object", object_text("1", even.nonce, even.ct) + "x"},
        {false, "a second object after the first", object_text("1", even.nonce, even.ct) + "{}"},
        {false, "an array of two", "[1,\"" + even.nonce + "\"]"},
        {false, "an array of four", "[1,\"" + even.nonce + "\",\"" + even.ct + "\",0]"},
        {false, "not JSON", "v=1"},
        {false, "empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto opened = open_envelope(c.key, c.context, byte_view(c.file));
        // A refusal gives no reason here, so a refused row is only as telling as its difference
        // from an envelope that opens.
        EXPECT_EQ(opened.has_value(), c.opens);
    }
}

TEST(Envelope, AFileCopiedOverAnotherIsNotOpened) {
    const auto device_only = seal_envelope(key_a, kDeviceOnlyVault.context, byte_view("{}"));
    ASSERT_TRUE(device_only);
    EXPECT_FALSE(open_envelope(key_a, kShareHistoryVault.context, byte_view(*device_only)));
    // The same bytes open under their own context, which shows that the refusal above came from
    // the context and not from a bad seal.
    EXPECT_TRUE(open_envelope(key_a, kDeviceOnlyVault.context, byte_view(*device_only)));
}

TEST(Envelope, SealingRefusesAKeyOfTheWrongSize) {
    // 16 bytes would be a valid AES-128 key and is refused all the same; 31 and 33 miss 32 by one
    // on either side.
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        SCOPED_TRACE(size);
        const Bytes key(size, 0x11);
        auto sealed = seal_envelope(key, kDeviceOnlyVault.context, byte_view("x"));
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error(), CommandError(CommandError::Text{"the data key is not usable"}));
        EXPECT_FALSE(data_cipher(key));
    }
}

TEST(Envelope, VersionMemberComesFirst) {
    OrderedJson object = OrderedJson::object();
    object["address"] = "http://127.0.0.1:9222";
    object["port"] = 9222;
    // The member is written last here and still has to come out first, so it cannot simply be
    // appended.
    write_version_member(object, 3);
    EXPECT_EQ(write_json(object).value(), R"({"v":3,"address":"http://127.0.0.1:9222","port":9222})");

    OrderedJson empty = OrderedJson::object();
    write_version_member(empty, 1);
    empty["nonce"] = "n";
    EXPECT_EQ(write_json(empty).value(), R"({"v":1,"nonce":"n"})");
}

TEST(DataKey, ReadsStoresAndRefusesWhatIsNotAKey) {
    platform::MemoryKeyStore store;
    // Two layers: the result tells whether the store could be read, the optional inside it whether
    // there is a key.
    auto none = read_data_key(store);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << "no item yet is no key, not an error";

    ASSERT_TRUE(store_data_key(store, key_a));
    ASSERT_TRUE(store_data_key(store, key_b)) << "storing over the item replaces its bytes";
    auto read = read_data_key(store);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(Bytes((*read)->view().begin(), (*read)->view().end()), key_b);
    EXPECT_EQ(store.read(kDataKeyService, kDataKeyAccount).value(), key_b);

    // Goes to the store directly, past store_data_key, to plant an item of the wrong length.
    ASSERT_TRUE(store.store(kDataKeyService, kDataKeyAccount, Bytes(31, 0x33)));
    auto short_key = read_data_key(store);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(error_text(short_key.error()),
              "the device key store refused: the keyring's data key is not a key");

    // A store that cannot be read must give an error and not an empty optional, or a caller could
    // take a locked keyring for one without a key.
    store.fail_reads("the keyring is locked");
    auto locked = read_data_key(store);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), CommandError(CommandError::KeyStore{"the keyring is locked"}));
}

TEST(DataKey, ANewKeyIsKeptBeforeItIsHandedOut) {
    platform::MemoryKeyStore store;
    auto made = create_data_key(store);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->size(), kDataKeySize);
    // Reads the store directly, so the bytes handed out are compared with what was really kept.
    EXPECT_EQ(store.read(kDataKeyService, kDataKeyAccount).value(),
              Bytes(made->view().begin(), made->view().end()));

    platform::MemoryKeyStore refusing;
    refusing.fail_writes("the keyring is locked");
    auto refused = create_data_key(refusing);
    ASSERT_FALSE(refused) << "a key that could not be kept must never seal anything";
    EXPECT_EQ(refused.error(), CommandError(CommandError::KeyStore{"the keyring is locked"}));
}

}  // namespace
}  // namespace tavlin::local_vault
