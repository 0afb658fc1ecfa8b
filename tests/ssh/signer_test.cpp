// The signer command line over a fake credential client whose signatures are real (OpenSSL keys
// made for the test), checked by openssl and Python.
#include "ssh/signer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/fake_calls.hpp"
#include "support/failing_file_ops.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using test_support::TempDir;
using testing::FakeCalls;

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists. On a FIFO it returns once the writer has closed its end.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives back the wait status from std::system, which is 0 only for a command that exited with 0;
// callers compare with 0 and nothing else. Paths are pasted in unquoted, so they must hold no
// spaces.
int shell(const std::string& line) {
    return std::system(line.c_str());
}

// A key pair made by openssl, and a signer over it that Corvane's signing would stand for.
struct TestKey {
    // Both are paths of PEM files, not PEM text.
    std::string private_pem, public_pem;
    bool pss = false;

    // Writes name.pem and name.pub into dir with the openssl program. The genpkey arguments choose
    // the type and size; pss has to suit them, as it is not derived from them.
    static TestKey make(const std::string& dir, const std::string& name, const std::string& genpkey_args,
                        bool pss) {
        TestKey key{dir + "/" + name + ".pem", dir + "/" + name + ".pub", pss};
        EXPECT_EQ(shell("openssl genpkey " + genpkey_args + " -out " + key.private_pem + " 2>/dev/null"), 0);
        EXPECT_EQ(shell("openssl pkey -in " + key.private_pem + " -pubout -out " + key.public_pem), 0);
        return key;
    }

    // Takes a digest that is already computed: EVP_PKEY_sign does not hash, and md tells it which
    // hash the digest came from.
    Bytes sign(const Bytes& digest, const EVP_MD* md) const {
        FILE* f = std::fopen(private_pem.c_str(), "r");
        EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_signature_md(ctx, md);
        if (pss) {
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
            // The salt is as long as the digest, 64 bytes for SHA-512, which is what the Python
            // check asks for with DIGEST_LENGTH.
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST);
        }
        std::size_t length = 0;
        // The first call, without a buffer, gives the largest possible size and the second writes
        // the signature and its true length. A DER signature for P-256 may take 72 bytes but often
        // comes out shorter, so the buffer is cut to length afterwards.
        EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size());
        Bytes out(length);
        EVP_PKEY_sign(ctx, out.data(), &length, digest.data(), digest.size());
        out.resize(length);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pkey);
        return out;
    }
};

struct SignerRun {
    int code;
    std::string out, err;
};

// Runs the command line in this process with files in place of the standard streams. The fake
// client and labels live as long as the fixture, so calls and labels add up over the runs of one
// test.
struct SignerFixture {
    TempDir dir{"tvz-signer-"};
    std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
    std::vector<std::string> labels;

    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    // Answers with the same bytes whatever digest arrives, for tests about output and errors. The
    // lambda holds this, so the fixture must stay in place while the fake may be called.
    void answer_with(Bytes signature) {
        calls->signer = [this, signature](std::string_view, std::string_view, const std::vector<Bytes>&,
                                          std::string_view label, bool) -> Result<std::vector<Bytes>> {
            labels.emplace_back(label);
            return std::vector<Bytes>{signature};
        };
    }
    // Signs the digest that the command line computed, so a wrong digest there shows up later as a
    // signature that does not verify. The key is copied into the lambda.
    void answer_with(const TestKey& key, const EVP_MD* md) {
        calls->signer = [this, key, md](std::string_view, std::string_view, const std::vector<Bytes>& digests,
                                        std::string_view label, bool) -> Result<std::vector<Bytes>> {
            labels.emplace_back(label);
            return std::vector<Bytes>{key.sign(digests.at(0), md)};
        };
    }

    // sign_cli_main takes descriptors, so the input goes to a file first and both outputs are
    // opened with O_TRUNC, which keeps an earlier run's text out of this one's. The optional files
    // argument lets a test make the steps of writing fail.
    SignerRun run(const std::vector<std::string>& args, std::string_view input = "",
                  FileOps* files = nullptr) {
        write_file(path("stdin"), input);
        sys::Fd in(::open(path("stdin").c_str(), O_RDONLY));
        sys::Fd out(::open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        sys::Fd err(::open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        SignerIo io{in.get(), out.get(), err.get(), files, {}};
        auto maker = [this]() -> Result<std::shared_ptr<CredentialCalls>> { return calls; };
        const int code = sign_cli_main(args, maker, io);
        // Whether the input was read to its end.
        consumed = ::lseek(in.get(), 0, SEEK_CUR) == static_cast<off_t>(input.size());
        return {code, read_file(path("stdout")), read_file(path("stderr"))};
    }
    // Set by run from the input descriptor's offset. With empty input it is true at once, since 0
    // equals 0, so it says something only after a run that was given input.
    bool consumed = false;
};

const std::string kUsage = std::string(texts::sign_usage) + "\n";

// A usage error exits with 2 and prints the message followed by the usage text, and nothing is
// asked of the credential client. For -h the message is itself the usage text, so it appears
// twice.
TEST(Signer, UsageErrors) {
    SignerFixture f;
    // The rows also fix the order of checks: a bad --format is reported although --key is absent
    // too, and a digest given beside a file is reported before the length of "00" is looked at.
    struct Row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"--format=pem"}, "--format is one of base64, hex, der, raw"},
        {{"--alg", "ED25519"},
         "--alg is one of ECDSA_SHA_256, ECDSA_SHA_384, RSASSA_PKCS1_V1_5_SHA_256, RSASSA_PSS_SHA_256, "
         "RSASSA_PKCS1_V1_5_SHA_512, RSASSA_PSS_SHA_512"},
        {{"--key", "K", "--alg", "ECDSA_SHA_256", "a", "b"}, "name one file"},
        {{"--key"}, "--key needs a value"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"a"}, "--key and --alg are required"},
        {{"--key", "K", "--alg", "ECDSA_SHA_256"}, "name a file to sign, or --digest \u2014 one of them"},
        {{"--key", "K", "--alg", "ECDSA_SHA_256", "--digest", "00", "f"},
         "name a file to sign, or --digest \u2014 one of them"},
        {{"-h"}, std::string(texts::sign_usage)},
    };
    for (const Row& row : rows) {
        const SignerRun run = f.run(row.args);
        EXPECT_EQ(run.code, 2) << row.message;
        EXPECT_EQ(run.err, "tavlin-sign: " + row.message + "\n" + kUsage);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(f.calls->calls.empty());
}

// These errors also exit with 2 but print one line without the usage text.
TEST(Signer, DigestAndInputErrors) {
    SignerFixture f;
    const std::string key_alg[] = {"--key", "K", "--alg", "ECDSA_SHA_256"};
    const auto args = [&](std::vector<std::string> more) {
        std::vector<std::string> out(std::begin(key_alg), std::end(key_alg));
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    // "abc" holds hex digits only, but three of them do not make whole bytes, so it gets the same
    // message as "xyz". Sixty-two digits are 31 bytes, one short of the 32 that ECDSA_SHA_256
    // signs.
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {args({"--digest", "xyz", "--label", "L"}), "tavlin-sign: --digest is hex\n"},
        {args({"--digest", "abc", "--label", "L"}), "tavlin-sign: --digest is hex\n"},
        {args({"--digest", std::string(62, 'a'), "--label", "L"}),
         "tavlin-sign: ECDSA_SHA_256 signs a 32-byte digest (64 hex characters)\n"},
        {args({"--digest", std::string(64, 'a')}),
         "tavlin-sign: --label is required when signing stdin or a digest (the person sees it before they "
         "approve)\n"},
        {args({f.path("missing")}), "tavlin-sign: " + f.path("missing") +
                                        " could not be read (No such file or "
                                        "directory)\n"},
    };
    for (const Row& row : rows) {
        const SignerRun run = f.run(row.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err, row.err);
    }
    // Standard input without a label is read, then refused.
    const SignerRun run = f.run({"--key", "K", "--alg", "RSASSA_PSS_SHA_512", "-"}, "data to sign");
    EXPECT_EQ(run.code, 2);
    // The offset has reached the end of the 12 bytes, so the refusal for the absent label came
    // after the reading.
    EXPECT_TRUE(f.consumed);
    EXPECT_TRUE(f.calls->calls.empty());
}

TEST(Signer, RawEcdsaIsFixedWidth) {
    SignerFixture f;
    // DER of r = 31 bytes (0x01...), s = 32 bytes with its high bit set (a leading zero in DER).
    Bytes der{0x30, 0x00, 0x02, 31};
    for (int i = 0; i < 31; ++i) der.push_back(0x01);
    // The second INTEGER is 33 bytes long: a zero byte, without which the high bit would make the
    // number negative, and then the 32 bytes of s.
    der.insert(der.end(), {0x02, 33, 0x00});
    for (int i = 0; i < 32; ++i) der.push_back(0x80);
    // The sequence length is filled in last: 70 bytes in all less the two of the header gives 68,
    // which still fits the one-byte length form used up to 127.
    der[1] = static_cast<std::uint8_t>(der.size() - 2);
    f.answer_with(der);
    const std::string digest(64, 'A');  // upper case is accepted
    SignerRun run = f.run(
        {"--key", "K", "--alg", "ECDSA_SHA_256", "--digest", digest, "--label", "L", "--format", "raw"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Raw output is r and s at 32 bytes each. The 31-byte r gains one zero in front, so byte 1 is
    // its first 0x01, and s loses its DER zero and starts at offset 32.
    ASSERT_EQ(run.out.size(), 64u);
    EXPECT_EQ(run.out[0], '\0');
    EXPECT_EQ(run.out[1], '\x01');
    EXPECT_EQ(run.out.substr(32), std::string(32, '\x80'));
    EXPECT_EQ(f.labels, std::vector<std::string>{"L"});
    EXPECT_EQ(f.calls->confirm_sign_in_calls, 1);
    // An r wider than the curve is not the algorithm's shape.
    Bytes wide{0x30, 0x00, 0x02, 33};
    // Thirty-three bytes of 0x7f: there is no leading zero to drop, so r cannot fit 32 bytes and
    // the raw form is refused with code 1, not the 2 of a usage error.
    for (int i = 0; i < 33; ++i) wide.push_back(0x7f);
    wide.insert(wide.end(), {0x02, 1, 0x01});
    wide[1] = static_cast<std::uint8_t>(wide.size() - 2);
    f.answer_with(wide);
    run = f.run({"--key", "K", "--alg", "ECDSA_SHA_256", "--digest", digest, "--label", "L", "--format=raw"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tavlin-sign: unexpected_answer: the signature is not the algorithm's shape\n");
}

TEST(Signer, SignaturesVerifyWithOpensslAndPython) {
    SignerFixture f;
    const std::string dir = f.dir.path().string();
    write_file(f.path("report.pdf"), std::string(3 << 20, 'x'));  // more than one read chunk

    const TestKey p256 = TestKey::make(dir, "p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", false);
    f.answer_with(p256, EVP_sha256());
    SignerRun run = f.run({"--key", "K", "--alg", "ECDSA_SHA_256", "--format", "der", "--out",
                           f.path("sig.der"), f.path("report.pdf")});
    ASSERT_EQ(run.code, 0) << run.err;
    // No --label was given, so the label is the file's name without its folder.
    EXPECT_EQ(f.labels.back(), "report.pdf");
    // openssl hashes the file itself, so this also checks the digest the command line made over
    // the 3 MiB read in pieces.
    EXPECT_EQ(shell("openssl dgst -sha256 -verify " + p256.public_pem + " -signature " + f.path("sig.der") +
                    " " + f.path("report.pdf") + " >/dev/null"),
              0);

    const TestKey p384 = TestKey::make(dir, "p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", false);
    f.answer_with(p384, EVP_sha384());
    run = f.run({"--key", "K", "--alg", "ECDSA_SHA_384", "--format", "raw", "--label", "x", "-"}, "hello");
    ASSERT_EQ(run.code, 0) << run.err;
    // For P-384 each number takes 48 bytes, so r and s make 96.
    EXPECT_EQ(run.out.size(), 96u);

    const TestKey rsa = TestKey::make(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", true);
    f.answer_with(rsa, EVP_sha512());
    run =
        f.run({"--key", "K", "--alg", "RSASSA_PSS_SHA_512", "--format", "hex", "--label", "x", "-"}, "hello");
    ASSERT_EQ(run.code, 0) << run.err;
    write_file(f.path("pss.hex"), run.out);
    // verify raises an exception on a mismatch, which ends Python with a non-zero status; strip
    // removes the newline that the hex output ends with. The system's Python needs the
    // cryptography package for this.
    const std::string python =
        "import sys\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import padding\n"
        "key = serialization.load_pem_public_key(open(sys.argv[1], 'rb').read())\n"
        "sig = bytes.fromhex(open(sys.argv[2]).read().strip())\n"
        "key.verify(sig, b'hello', padding.PSS(mgf=padding.MGF1(hashes.SHA512()), "
        "salt_length=padding.PSS.DIGEST_LENGTH), hashes.SHA512())\n";
    write_file(f.path("verify.py"), python);
    EXPECT_EQ(
        shell("/usr/bin/python3 " + f.path("verify.py") + " " + rsa.public_pem + " " + f.path("pss.hex")), 0);
}

TEST(Signer, AFailedWriteLeavesTheOldSignature) {
    SignerFixture f;
    f.answer_with(Bytes{1, 2, 3});
    const std::string target = f.path("old.sig");
    write_file(target, "old signature");
    ::chmod(target.c_str(), 0640);
    const std::vector<std::string> args{
        "--key", "K",     "--alg", "RSASSA_PSS_SHA_256", "--digest", std::string(64, '0'), "--label",
        "L",     "--out", target};
    // Fails one step of replacing the file at a time. Each failure must report the error, exit
    // with 1 and leave the old bytes under the target name.
    for (const char* step : {"write_file", "sync_file", "rename_file"}) {
        test_support::FailingFileOps files(step);
        const SignerRun run = f.run(args, "", &files);
        EXPECT_EQ(run.code, 1) << step;
        EXPECT_EQ(run.err, "tavlin-sign: " + target + " could not be written (Input/output error)\n") << step;
        EXPECT_EQ(read_file(target), "old signature") << step;
    }
    EXPECT_EQ(std::filesystem::directory_iterator(f.dir.path()) != std::filesystem::directory_iterator(),
              true);
    // After the three failed runs no file ending in .tmp may be left beside the target.
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    // A good write replaces it and keeps its mode.
    const SignerRun run = f.run(args);
    ASSERT_EQ(run.code, 0);
    // The bytes 1, 2, 3 are AQID in base64, the format used when --format is not given, followed
    // by a newline.
    EXPECT_EQ(read_file(target), "AQID\n");
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The mask keeps the permission bits and drops the file type. The 0640 was set on the old
    // file, so the replacement has taken its mode over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Signer, OutputThatIsNotAFileIsWrittenThrough) {
    SignerFixture f;
    const std::string fifo = f.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // The reader runs on its own thread because opening a FIFO for writing waits until someone has
    // it open for reading. The join further down waits for the writer to close and makes received
    // ready to compare.
    std::thread reader([&] { received = read_file(fifo); });
    f.answer_with(Bytes{0xff});
    const SignerRun run = f.run({"--key", "K", "--alg", "ECDSA_SHA_256", "--digest", std::string(64, '0'),
                                 "--label", "L", "--format", "hex", "--out", fifo});
    reader.join();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(received, "ff\n");
    struct stat st {};
    ::lstat(fifo.c_str(), &st);
    // lstat shows that the FIFO itself is still under the name, so the output was written into it
    // and no regular file was renamed over it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Signer, OutToDevStdoutPrintsTheSignature) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Forks so that the child's standard output can become the pipe while the test program's own
    // stays as it is.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        // The child leaves through _exit, so it does not run the test program's exit handlers, and
        // hands the result over as its status.
        auto written = write_signature_file(RealFileOps::shared(), "/dev/stdout", "c2lnbmF0dXJl\n");
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string received;
    char buffer[256];
    ssize_t n;
    // The read ends when no write end is open any more, which is why the parent closed its own
    // first. The pipe is emptied before waitpid, so the child cannot be stuck on a full pipe.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received, "c2lnbmF0dXJl\n");
}

TEST(Signer, ListsSigningKeys) {
    SignerFixture f;
    // One full key, one with hardly any fields and one password item. The answer is filtered by
    // type again, as the password does not reach the output although the request asked for signing
    // keys.
    f.calls->tool_answers["list_credentials"] =
        Json{{"items",
              Json::array({Json{{"type", "signing_key"},
                                {"item_id", "k1"},
                                {"title", "Release"},
                                {"key_spec", "ECC_NIST_P256"},
                                {"algorithms", {"ECDSA_SHA_256"}},
                                {"operations_granted", {"sign_digest"}},
                                {"public_key_openssh", "ecdsa AAAA"}},
                           Json{{"type", "signing_key"}, {"item_id", "k2"}, {"algorithms", Json::array()}},
                           Json{{"type", "password"}, {"item_id", "p"}}})}};
    SignerRun run = f.run({"--list", "--format=pem-is-not-looked-at"});
    EXPECT_EQ(run.code, 2);  // options are still read
    run = f.run({"--list"});
    EXPECT_EQ(run.code, 0) << run.err;
    // Two lines are printed per key. An absent title or key_spec prints None, an empty algorithm
    // list leaves its column empty, and an absent public key has its own text on the second line.
    EXPECT_EQ(run.out,
              "k1\tRelease\tECC_NIST_P256\tECDSA_SHA_256\tgranted\necdsa AAAA\n"
              "k2\tNone\tNone\t\tno grant\n(no public key)\n");
    EXPECT_EQ(f.calls->calls.at(0).arguments, (Json{{"type", "signing_key"}}));
    // An answer without an items field counts as an empty list: no output and code 0. A failed
    // call, in contrast, gives code 1 with its code and message.
    f.calls->tool_answers["list_credentials"] = Json::object();
    run = f.run({"--list"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    f.calls->tool_answers["list_credentials"] = std::unexpected(failure("denied", "no"));
    run = f.run({"--list"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tavlin-sign: denied: no\n");
}

}  // namespace
}  // namespace tavlin::ssh
