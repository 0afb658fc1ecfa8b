/*
 * Makes one signature with a vault key, as the words of a command line ask. The words are parsed
 * first, then the digest is taken from hex or computed here and the label is settled; only after
 * that is a client made, so a mistake in the words or an unreadable file ends the run before any
 * sign-in. The signature that comes back is brought into the asked format and goes to standard
 * output or through write_signature_file. Listing the keys leaves this path right after parsing
 * and needs neither a key nor a digest.
 */
#include "ssh/signer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "credentials/signatures.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/vault_agent.hpp"

namespace tavlin::ssh {

namespace {

// The words --format takes. shaped treats whatever is not raw, der or hex as base64, so a word
// added here needs a branch there too.
const std::vector<std::string_view> kFormats{"base64", "hex", "der", "raw"};

std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

// The line end is joined on first, so that text and line end go out in one write_all call.
void write_line(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)sys::write_all(fd, line);
}

int usage_error(const SignerIo& io, std::string_view message) {
    write_line(io.err, std::string(texts::sign_prefix) + std::string(message));
    write_line(io.err, texts::sign_usage);
    return exit_sign_usage;
}

int fail(const SignerIo& io, int code, std::string_view message) {
    write_line(io.err, std::string(texts::sign_prefix) + std::string(message));
    return code;
}

// The hash of a file or of standard input, read in chunks of up to 1 MiB; errno on failure.
std::expected<Bytes, int> hash_input(credentials::Hasher hasher, const std::string& file, int stdin_fd) {
    // Declared outside the if so that an opened file stays open through the loop below. For "-" it
    // stays empty, and the caller's descriptor is read without being owned here.
    sys::Fd opened;
    int fd = stdin_fd;
    if (file != "-") {
        auto f = sys::open(file, O_RDONLY);
        if (!f) return std::unexpected(f.error().code.value());
        opened = std::move(*f);
        fd = opened.get();
    }
    // One buffer of 1048576 bytes serves every read, so memory does not grow with the input.
    Bytes chunk(std::size_t{1} << 20);
    while (true) {
        const auto n = sys::read(fd, {reinterpret_cast<char*>(chunk.data()), chunk.size()});
        if (!n) return std::unexpected(n.error().code.value());
        // A read of zero bytes is the end. An empty input is no error: it yields the digest of no
        // bytes.
        if (*n == 0) break;
        // Only the first *n bytes are fresh; after a short read the rest of the buffer still holds
        // the chunk before.
        credentials::digest_update(hasher, ByteView(chunk).first(*n));
    }
    auto digest = credentials::digest_finish(std::move(hasher));
    // The callers expect an errno and the hasher gives none, so EIO takes its place.
    if (!digest) return std::unexpected(EIO);
    return std::move(*digest);
}

// A missing list, or one that is not an array, gives an empty result, and elements that are not
// text are passed over. In list_keys such an answer therefore reads as no algorithms and no grant.
std::vector<std::string> strings_of(const Json& item, const char* name) {
    std::vector<std::string> out;
    const Json* list = member(item, name);
    if (!list || !list->is_array()) return out;
    for (const Json& e : *list)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Prints two lines for each key: its fields parted by tabs, then its public key. An answer without
// an items array prints nothing and still exits with 0.
int list_keys(const SignerClientMaker& make_client, const SignerIo& io) {
    auto client = make_client();
    if (!client) return fail(io, exit_sign_failed, failure_text(client.error()));
    auto answer = (*client)->call_tool("list_credentials", Json{{"type", "signing_key"}});
    if (!answer) return fail(io, exit_sign_failed, failure_text(answer.error()));
    if (!answer->is_object() || !answer->contains("items") || !(*answer)["items"].is_array()) return 0;
    for (const Json& item : (*answer)["items"]) {
        // The call already asked for signing keys; the type is looked at again so that another
        // kind of item in the answer is not listed as a key.
        if (text_or(item, "type", "None") != "signing_key") continue;
        std::string algorithms;
        for (const std::string& a : strings_of(item, "algorithms"))
            algorithms += (algorithms.empty() ? "" : ",") + a;
        const auto granted = strings_of(item, "operations_granted");
        // A key without the grant is listed all the same and marked "no grant", so the person can
        // see which keys exist but cannot sign yet.
        const bool signs = std::find(granted.begin(), granted.end(), "sign_digest") != granted.end();
        const std::string first = fmt::format(
            "{}\t{}\t{}\t{}\t{}", text_or(item, "item_id", "None"), text_or(item, "title", "None"),
            text_or(item, "key_spec", "None"), algorithms, signs ? "granted" : "no grant");
        write_line(io.out, first);
        const std::string key(text_or(item, "public_key_openssh", "None"));
        write_line(io.out, key == "None" ? std::string(texts::no_public_key) : key);
    }
    return 0;
}

// The signature as the format asks; none when the answer is not the algorithm's shape.
std::optional<std::string> shaped(const std::string& format, std::string_view algorithm,
                                  const Bytes& signature) {
    // DER writes r and s as integers of varying length, while the raw form is r then s, each at
    // the curve's full width. With ECDSA_SHA_256 the width is 32 and the result 64 bytes; with
    // ECDSA_SHA_384 they are 48 and 96. A number longer than the width cannot belong to the
    // algorithm, so there is no result.
    if (format == "raw" && algorithm.starts_with("ECDSA_")) {
        const std::size_t width = algorithm == "ECDSA_SHA_384" ? 48 : 32;
        auto pair = credentials::der_ecdsa_to_ssh(signature);
        if (!pair || pair->r.size() > width || pair->s.size() > width) return std::nullopt;
        std::string out(2 * width, '\0');
        // Both numbers are set against the right end of their half, over zeros. An r of 31 bytes
        // at width 32 fills out[1] to out[31] and leaves out[0] zero; without this shift its value
        // would change.
        std::copy(pair->r.begin(), pair->r.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(width - pair->r.size()));
        std::copy(pair->s.begin(), pair->s.end(), out.end() - static_cast<std::ptrdiff_t>(pair->s.size()));
        return out;
    }
    // Outside ECDSA, raw and der give the same bytes, those of the answer. No line end is added,
    // as it would become part of the signature.
    if (format == "raw" || format == "der") return to_string(signature);
    if (format == "hex") return hex_encode(signature) + "\n";
    return base64_encode(signature) + "\n";
}

}  // namespace

// Goes through the words once. A repeated option replaces its earlier value, but a second file
// name is an error. Help comes back on the error side too, with the usage as its message. Apart
// from -h only words with two dashes are options, so "-" ends up as the file and later means
// standard input.
std::expected<SignerOptions, std::string> parse_signer_options(const std::vector<std::string>& args) {
    SignerOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string name = arg;
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            // The first "=" divides the word, so "--label=a=b" gives the value "a=b". "--label="
            // gives an empty value, which counts as given and does not take the next word.
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
        }
        if (name == "-h" || name == "--help") return std::unexpected(std::string(texts::sign_usage));
        if (name == "--list") {
            options.list = true;
            continue;
        }
        // Points at the field the value goes to, so that one block below serves five options. The
        // format is handled apart because its field is a plain string with a default.
        std::optional<std::string>* slot = nullptr;
        std::string format_value;
        if (name == "--key")
            slot = &options.key_item;
        else if (name == "--alg")
            slot = &options.algorithm;
        else if (name == "--label")
            slot = &options.label;
        else if (name == "--digest")
            slot = &options.digest;
        else if (name == "--out")
            slot = &options.out;
        const bool is_format = name == "--format";
        if (slot || is_format) {
            std::optional<std::string> value = attached;
            // The next word is taken whatever it looks like: "--label --list" sets the label to
            // "--list" and lists nothing.
            if (!value && i + 1 < args.size()) value = args[++i];
            if (!value) return std::unexpected(fmt::format(fmt::runtime(texts::needs_a_value), name));
            if (name == "--alg" &&
                std::find(credentials::signing_algorithms().begin(), credentials::signing_algorithms().end(),
                          *value) == credentials::signing_algorithms().end())
                return std::unexpected(std::string(texts::alg_is_one_of) +
                                       joined(credentials::signing_algorithms()));
            if (is_format) {
                if (std::find(kFormats.begin(), kFormats.end(), *value) == kFormats.end())
                    return std::unexpected(std::string(texts::format_is_one_of) + joined(kFormats));
                options.format = *value;
            } else {
                *slot = *value;
            }
            continue;
        }
        if (arg.starts_with("--"))
            return std::unexpected(fmt::format(fmt::runtime(texts::unknown_option), name));
        if (options.file) return std::unexpected(std::string(texts::name_one_file));
        options.file = arg;
    }
    if (!options.list) {
        if (!options.key_item || !options.algorithm)
            return std::unexpected(std::string(texts::key_and_alg_required));
        // The two sides are equal when both are given and when neither is, so this one test
        // refuses both cases.
        if (options.file.has_value() == options.digest.has_value())
            return std::unexpected(std::string(texts::file_or_digest));
    }
    return options;
}

sys::IoResult<void> write_signature_file(FileOps& files, const std::string& path, std::string_view bytes) {
    struct stat link {};
    // lstat looks at the name itself and does not follow a link. With stat a link to a regular
    // file would pass for a file, and the rename below would replace the link.
    const bool exists = ::lstat(path.c_str(), &link) == 0;
    // A pipe, a terminal, a device or a link (/dev/stdout is one): written through, as the person
    // named it; a regular file at the end of a link gets its content replaced there.
    if (exists && !S_ISREG(link.st_mode)) {
        struct stat target {};
        // stat follows the link to what is really written. Only a regular file is cut to nothing
        // first; otherwise a shorter signature would leave the end of the old one behind it.
        const bool regular = ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
        auto fd = sys::open(path, O_WRONLY | (regular ? O_TRUNC : 0));
        if (!fd) return std::unexpected(fd.error());
        if (auto w = sys::write_all(fd->get(), bytes); !w) return w;
        // The result of close is handed on because some file systems report a failed write only
        // then.
        return fd->close();
    }
    // A regular file (or none yet): a temporary beside it, synced, then renamed over it, so that a
    // failed write leaves the old signature as it was.
    const auto hex = random_u64_hex();
    if (!hex) return std::unexpected(io_error_from_errno(EIO));
    // The random part keeps two runs that write to one path from sharing a temporary. It lies in
    // the same folder because rename does not work across file systems.
    const std::string temporary = path + "." + *hex + ".tmp";
    auto moved = [&]() -> sys::IoResult<void> {
        TRY(files.write_file(temporary, bytes));
        // The old mode, with its set-id and sticky bits (07777), is put on before the rename, so
        // the final name does not show a file with another mode in between.
        if (exists && ::chmod(temporary.c_str(), link.st_mode & 07777) != 0) return sys::last_error();
        // Synced before the rename: after a crash the name could otherwise point at content that
        // had not reached the disk.
        TRY(files.sync_file(temporary));
        return files.rename_file(temporary, path);
    }();
    if (!moved) {
        (void)sys::unlink(temporary);
        return moved;
    }
    // Syncing the folder makes the rename itself last. Its result is not looked at, as the new
    // signature is in place by now. A bare name such as "out.sig" has an empty parent, which
    // stands for the current folder.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    (void)files.sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
    return {};
}

int sign_cli_main(const std::vector<std::string>& args, const SignerClientMaker& make_client,
                  const SignerIo& io) {
    auto parsed = parse_signer_options(args);
    if (!parsed) return usage_error(io, parsed.error());
    const SignerOptions& options = *parsed;
    if (options.list) return list_keys(make_client, io);
    // Without --list the parser has made sure of a key, an algorithm and exactly one of file and
    // digest, which is why they are read below without a check.
    const std::string& algorithm = *options.algorithm;

    // The label: the one given, else the file's name.
    std::optional<std::string> label = options.label;
    // "build/app.tar" gives the label "app.tar". Standard input and a ready digest have no name to
    // take, so they need --label.
    if (!label && options.file && *options.file != "-")
        label = utf8_lossy(std::filesystem::path(*options.file).filename().string());

    // The digest: the one given in hex, else the input hashed.
    Bytes digest;
    if (options.digest) {
        std::string text(trim_space(*options.digest));
        for (char& c : text) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        auto decoded = hex_decode(text);
        if (!decoded) return fail(io, exit_sign_usage, texts::digest_is_hex);
        // The size must be that of the algorithm's hash: ECDSA_SHA_256 takes 32 bytes, which is 64
        // hex characters.
        const std::size_t n = credentials::digest_len(algorithm).length;
        if (decoded->size() != n)
            return fail(io, exit_sign_usage,
                        fmt::format(fmt::runtime(texts::digest_length), algorithm, n, 2 * n));
        digest = std::move(*decoded);
    } else {
        auto hasher = credentials::new_digest(algorithm);
        if (!hasher) return fail(io, exit_sign_usage, texts::no_such_algorithm);
        auto hashed = hash_input(std::move(*hasher), *options.file, io.in);
        if (!hashed)
            return fail(io, exit_sign_usage,
                        fmt::format(fmt::runtime(texts::could_not_be_read), *options.file,
                                    io_error_text(io_error_from_errno(hashed.error()))));
        digest = std::move(*hashed);
    }
    // Tested before the client is made, so no sign-in starts for a request the person could not
    // recognise. An empty --label is refused as well.
    if (!label || label->empty()) return fail(io, exit_sign_usage, texts::label_required);

    // One signature by the vault key; lines about a pending approval go to the person.
    auto client = make_client();
    if (!client) return fail(io, exit_sign_failed, failure_text(client.error()));
    const auto note = [&](std::string_view line) {
        if (io.notify_person)
            io.notify_person(line);
        else
            write_line(io.err, std::string(texts::sign_prefix) + std::string(line));
    };
    auto signatures =
        (*client)->sign_with_vault_key(*options.key_item, algorithm, {digest}, *label, note, true);
    if (!signatures) return fail(io, exit_sign_failed, failure_text(signatures.error()));
    // Nothing has been written so far, so a failure here or in the shape check leaves an existing
    // output file as it was.
    if (auto confirmed = (*client)->confirm_sign_in(); !confirmed)
        return fail(io, exit_sign_failed, failure_text(confirmed.error()));
    // Reading the front of an empty list is undefined, so an answer without a signature must end
    // here.
    if (signatures->empty()) return fail(io, exit_sign_failed, texts::unexpected_shape);

    // The signature in the asked form, to the output file or standard output.
    const auto output = shaped(options.format, algorithm, signatures->front());
    if (!output) return fail(io, exit_sign_failed, texts::unexpected_shape);
    if (options.out) {
        FileOps& files = io.files ? *io.files : RealFileOps::shared();
        if (auto written = write_signature_file(files, *options.out, *output); !written)
            return fail(io, exit_sign_failed,
                        fmt::format(fmt::runtime(texts::could_not_be_written), *options.out,
                                    io_error_text(written.error())));
        return 0;
    }
    (void)sys::write_all(io.out, *output);
    return 0;
}

}  // namespace tavlin::ssh
