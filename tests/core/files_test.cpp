/*
 * Tests file helpers against real files: atomic replacement, bounded reads, opening for append,
 * sweeping of leftover temporaries, failure texts, and small helpers for time, names and a port
 * entry. The Files fixture gives a test its own folder, and names() lists it so that a stray
 * temporary shows up as an extra entry. Where a step has to fail or the order of steps matters,
 * replace_file_atomically gets a FailingFileOps, which records calls and paths; other tests go
 * through RealFileOps or the plain functions. The threaded tests count failures in atomics and
 * judge them after joining.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "support/failing_file_ops.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin {
namespace {

namespace fs = std::filesystem;

using test_support::FailingFileOps;
using test_support::read_bytes;
using test_support::write_bytes;

// Holds the temporary folder a test works in. SetUp stops the test if no folder could be made,
// because a path built on an empty dir_ would be relative to the working directory.
class Files : public testing::Test {
protected:
    // Without a folder of its own a test would write where it runs.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // Lists the folder's direct entries, whatever their kind, without descending. Directory
    // iteration has no set order, so the names are sorted and can be compared with a sorted list.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test_support::TempDir temp_{"tavlin-files-"};
    // Initialised from temp_, so it must stay declared after it: members are built in declaration
    // order.
    const fs::path dir_ = temp_.path();
};

// A temporary is named after the target with its extension replaced by json, then 16 lowercase hex
// digits and tmp. So notes.txt gives notes.json.<digits>.tmp, and plain, which has no extension,
// gains one.
TEST_F(Files, ReplaceWritesBesideTheTargetUnderARandomName) {
    struct Case {
        std::string target, temp_pattern;
    };
    const Case cases[] = {
        {"state.json", R"(state\.json\.[0-9a-f]{16}\.tmp)"},
        {"notes.txt", R"(notes\.json\.[0-9a-f]{16}\.tmp)"},
        {"plain", R"(plain\.json\.[0-9a-f]{16}\.tmp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        fs::path target = dir_ / c.target;
        write_bytes(target, "old");
        FailingFileOps ops;
        EXPECT_EQ(replace_file_atomically(ops, target, "new"), ReplaceOutcome(Replaced{}));
        EXPECT_EQ(read_bytes(target), "new");
        // The order is what makes the replacement hold through a crash: the content is synced
        // before the rename makes it visible, and the folder is synced last so that the rename
        // itself lasts.
        EXPECT_EQ(ops.calls,
                  (std::vector<std::string>{"write_file", "sync_file", "rename_file", "sync_dir"}));
        // Stops the test here if a path is missing, since the lines below index up to paths[3].
        ASSERT_EQ(ops.paths.size(), 4u);
        // The temporary must sit in the target's own folder: a rename cannot cross file systems.
        EXPECT_EQ(ops.paths[0].parent_path(), dir_);
        EXPECT_TRUE(std::regex_match(ops.paths[0].filename().string(), std::regex(c.temp_pattern)))
            << ops.paths[0];
        EXPECT_EQ(ops.paths[3], dir_);
        // Clears the target, so whatever names() still finds after the loop would be a forgotten
        // temporary.
        ASSERT_TRUE(test_support::remove_tree(target));
    }
    EXPECT_TRUE(names().empty());

    // Two replaces do not reuse a name.
    FailingFileOps first, second;
    replace_file_atomically(first, dir_ / "state.json", "1");
    replace_file_atomically(second, dir_ / "state.json", "2");
    // The first recorded path is the temporary's, so equal values would mean that two writers
    // could write into one another's file.
    EXPECT_NE(first.paths[0], second.paths[0]);
}

// Makes one step fail per round and checks the outcome, the target's content and the folder. The
// rename is the dividing line: a failure up to it leaves "old" and gives NotReplaced, while a
// failed folder sync comes after it, so "new" is in place and the outcome is ReplacedNotSynced.
TEST_F(Files, ReplaceOutcomeForEachFailingStep) {
    struct Case {
        std::string fail_at;
        int err;
        ReplaceOutcome outcome;
        std::string content_after;
    };
    const Case cases[] = {
        {"write_file", ENOSPC, NotReplaced{io_error_from_errno(ENOSPC)}, "old"},
        {"sync_file", EIO, NotReplaced{io_error_from_errno(EIO)}, "old"},
        {"rename_file", EACCES, NotReplaced{io_error_from_errno(EACCES)}, "old"},
        {"sync_dir", EIO, ReplacedNotSynced{io_error_from_errno(EIO)}, "new"},
    };
    fs::path target = dir_ / "state.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_at);
        // Puts "old" back for every round, so the content found afterwards comes from this round
        // alone.
        write_bytes(target, "old");
        FailingFileOps ops(c.fail_at, c.err);
        EXPECT_EQ(replace_file_atomically(ops, target, "new"), c.outcome);
        // The failing step is the last one recorded, so no later step ran. Removing the temporary
        // is not recorded as a call; the check of names() shows that it happened.
        EXPECT_EQ(ops.calls.back(), c.fail_at);
        EXPECT_EQ(read_bytes(target), c.content_after);
        EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
    }
}

// The parent folder is not created on the way: writing the temporary fails with ENOENT, and that
// error is handed back in NotReplaced.
TEST_F(Files, ReplaceInAMissingDirectoryReportsTheWriteError) {
    auto outcome = replace_file_atomically(RealFileOps::shared(), dir_ / "absent" / "state.json", "x");
    EXPECT_EQ(outcome, ReplaceOutcome(NotReplaced{io_error_from_errno(ENOENT)}));
}

TEST_F(Files, WriteAtomicMakesAPrivateFileAndLeavesNothingElse) {
    // Under this umask a file created with mode 0666 would end up as 0644, so the 0600 expected
    // below has to come from write_file_atomic itself.
    mode_t old_umask = umask(022);
    fs::path target = dir_ / "device-only.vault";
    write_bytes(target, "old");
    // The file being replaced is readable by others. Its mode must not carry over to the new one.
    fs::permissions(target, fs::perms(0644));

    ASSERT_TRUE(write_file_atomic(target, "sealed").has_value());
    umask(old_umask);

    EXPECT_EQ(read_bytes(target), "sealed");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"device-only.vault"});
}

TEST_F(Files, WriteAtomicFailureIsAnIoErrorAndRemovesTheTemporary) {
    // The rename fails because the target is a directory: the temporary had been written by then.
    fs::create_directory(dir_ / "taken");
    auto over_dir = write_file_atomic(dir_ / "taken", "x");
    ASSERT_FALSE(over_dir.has_value());
    EXPECT_EQ(over_dir.error(), CommandError(io_error_from_errno(EISDIR)));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});

    // Here even the temporary cannot be created, so the error is that of the first step, ENOENT,
    // and not one from the rename.
    auto missing = write_file_atomic(dir_ / "absent" / "f.vault", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), CommandError(io_error_from_errno(ENOENT)));
}

// Two writers replace one file 1,000 times between them while a reader keeps opening it: the
// reader only ever finds one writer's whole file, and no temporary file is left over.
TEST_F(Files, WriteAtomicConcurrentWritersAndAReaderNeverSeeAMix) {
    const fs::path target = dir_ / "agent-access.vault";
    // The two contents differ in both letter and length, so a truncated file, or one with bytes of
    // both, equals neither of them.
    const std::string a(65536, 'A');
    const std::string b(40000, 'B');
    ASSERT_TRUE(write_file_atomic(target, a).has_value());

    // Counts down as the writers finish and ends the reader's loop at 0. It starts at 2, before
    // any thread runs, so a reader that is scheduled first does not stop at once.
    std::atomic<int> writers_left = 2;
    std::atomic<int> write_failures = 0, reads = 0, bad_reads = 0;
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 500; ++i)
            if (!write_file_atomic(target, content)) ++write_failures;
        --writers_left;
    };
    std::thread reader([&] {
        while (writers_left > 0) {
            // Opens the target by path on every pass, so it meets whichever file the latest rename
            // put there. A missing file would count as a bad read too, as neither content is
            // empty.
            std::string seen = read_bytes(target);
            ++reads;
            if (seen != a && seen != b) ++bad_reads;
        }
    });
    std::thread wa(writer, std::cref(a));
    std::thread wb(writer, std::cref(b));
    wa.join();
    wb.join();
    reader.join();

    EXPECT_EQ(write_failures, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad_reads, 0);
    std::string last = read_bytes(target);
    // Either writer may do the last rename, so both contents are right at the end.
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(names(), std::vector<std::string>{"agent-access.vault"});
}

TEST_F(Files, CreateDirsMakesEveryMissingParent) {
    FileOps& ops = RealFileOps::shared();
    EXPECT_TRUE(ops.create_dirs(dir_ / "a" / "b" / "c").has_value());
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_TRUE(ops.create_dirs(dir_ / "a" / "b").has_value());  // already there: no error
    // Joining an empty part leaves a trailing slash on the path, which must not count as one more
    // folder to make.
    EXPECT_TRUE(ops.create_dirs(dir_ / "a" / "b" / "c" / "").has_value());

    write_bytes(dir_ / "file", "x");
    // A plain file in the way gives ENOTDIR, whether it stands at the end of the path or in the
    // middle. For the first case mkdir alone would report EEXIST.
    EXPECT_EQ(ops.create_dirs(dir_ / "file"), std::unexpected(io_error_from_errno(ENOTDIR)));
    EXPECT_EQ(ops.create_dirs(dir_ / "file" / "sub"), std::unexpected(io_error_from_errno(ENOTDIR)));
}

// ---- reading a file once ---------------------------------------------------------------------

// A socket bound at `path`, for as long as it lives.
class BoundSocket {
public:
    // Copies at most one byte less than sun_path holds into a zeroed address, so the path stays
    // NUL-terminated. A failed socket or bind leaves bound_ false instead of throwing, and the
    // caller has to check bound().
    explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing the descriptor does not remove the socket's name from the folder; that entry
    // outlives the object.
    ~BoundSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST_F(Files, ReadRegularFileReadsAWholeFileUpToItsLimit) {
    write_bytes(dir_ / "exact", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass a limit of 100, while a limit of 99 refuses the file
    // with too_large and EFBIG rather than returning the first 99 bytes.
    EXPECT_EQ(read_regular_file(dir_ / "exact", 100).value(), Bytes(100, 'x'));
    EXPECT_EQ(read_regular_file(dir_ / "exact", 99).error().why, ReadRefusal::too_large);
    EXPECT_EQ(read_regular_file(dir_ / "exact", 99).error().error, io_error_from_errno(EFBIG));
    write_bytes(dir_ / "empty", "");
    // A limit of 0 still admits an empty file, which is a successful read of no bytes and not a
    // failure.
    EXPECT_EQ(read_regular_file(dir_ / "empty", 0).value(), Bytes{});
    // Larger than the buffer a growing file is read through.
    const std::string big(100000, 'b');
    write_bytes(dir_ / "big", big);
    EXPECT_EQ(read_regular_file(dir_ / "big", 100000).value(), to_bytes(big));

    const auto missing = read_regular_file(dir_ / "missing", 100);
    EXPECT_EQ(missing.error().why, ReadRefusal::unreadable);
    EXPECT_EQ(missing.error().error, io_error_from_errno(ENOENT));

    // The kernel's own files give their size as 0: the read itself holds them to the limit, as it
    // does a file that grows while it is read.
    const fs::path status = "/proc/self/status";
    // With a reported size of 0, a check of the size alone would let this file pass a limit of 10.
    // The next line reads more than 10 bytes from it under a limit of 1048576, so the refusal is
    // due to the limit.
    EXPECT_EQ(read_regular_file(status, 10, FinalLink::follow).error().why, ReadRefusal::too_large);
    EXPECT_GT(read_regular_file(status, 1 << 20, FinalLink::follow).value().size(), 10u);
}

// Nothing but a regular file is read, and nothing in a file's place holds the read up.
TEST_F(Files, ReadRegularFileRefusesWhatIsNoRegularFile) {
    write_bytes(dir_ / "target", "kept");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_directory(dir_ / "folder");
    // A plain open of a pipe for reading waits until somebody opens it for writing, and nobody
    // does here. The reader therefore has to get past this entry without such an open.
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    BoundSocket socket(dir_ / "socket");
    ASSERT_TRUE(socket.bound());

    struct Case {
        fs::path path;
        FinalLink link;
        mode_t type;
    };
    // With FinalLink::refuse the link itself is judged, so a dangling one is reported as S_IFLNK
    // and not as missing. /dev/zero never ends, so it must be turned away by its type and not by
    // the size limit.
    const Case cases[] = {
        {dir_ / "link", FinalLink::refuse, S_IFLNK},    {dir_ / "dangling", FinalLink::refuse, S_IFLNK},
        {dir_ / "folder", FinalLink::refuse, S_IFDIR},  {dir_ / "folder", FinalLink::follow, S_IFDIR},
        {dir_ / "pipe", FinalLink::refuse, S_IFIFO},    {dir_ / "pipe", FinalLink::follow, S_IFIFO},
        {dir_ / "socket", FinalLink::refuse, S_IFSOCK}, {"/dev/zero", FinalLink::follow, S_IFCHR},
        {"/dev/null", FinalLink::refuse, S_IFCHR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.link == FinalLink::follow ? " following links" : ""));
        const auto started = std::chrono::steady_clock::now();
        const auto read = read_regular_file(c.path, 1 << 20, c.link);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
            << "nothing blocks the read";
        // Leaves the test on an unexpected success, because error() below may be called only on a
        // failure.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().why, ReadRefusal::not_regular);
        EXPECT_EQ(read.error().type, c.type);
    }
    // A link is followed only when asked to.
    EXPECT_EQ(read_regular_file(dir_ / "link", 100, FinalLink::follow).value(), to_bytes("kept"));
}

TEST_F(Files, ReadRegularFileKeepsNoDescriptorOpen) {
    write_bytes(dir_ / "f", "x");
    fs::create_directory(dir_ / "folder");
    // Listing the folder takes a descriptor of its own, which is counted too. It adds the same to
    // both counts, so the comparison holds.
    const auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_descriptors();
    // Covers three ways out of the function: a full read, a file over its limit and a folder
    // refused by type. Over 20 rounds a leak in one of them would leave 20 more descriptors.
    for (int i = 0; i < 20; ++i) {
        (void)read_regular_file(dir_ / "f", 100);
        (void)read_regular_file(dir_ / "f", 0);
        (void)read_regular_file(dir_ / "folder", 100);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Files, AppendOpensOnlyARegularFileAndCreatesIt) {
    // The mode matters for this call, which creates the file; the second open of the same name
    // finds it there.
    auto created = open_regular_file_for_append(dir_ / "log", 0600);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(sys::write_all(created->get(), "one\n"));
    // The first descriptor is still open at this point. "two" must land behind "one" because
    // writes go to the end of the file and the second open does not truncate it.
    auto again = open_regular_file_for_append(dir_ / "log", 0600);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(sys::write_all(again->get(), "two\n"));
    EXPECT_EQ(read_bytes(dir_ / "log"), "one\ntwo\n");

    // A pipe nobody reads, one somebody reads, a link to a file and a dangling link: none is
    // written through, none blocks.
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    // O_NONBLOCK lets this open return without a writer. With a reader present, opening the pipe
    // for writing would succeed, so the refusal cannot rest on a failing open and has to look at
    // the type.
    const int reader = ::open((dir_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fs::create_symlink(dir_ / "log", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    struct Case {
        std::string name;
        mode_t type;
    };
    for (const Case& c : {Case{"pipe", S_IFIFO}, Case{"link", S_IFLNK}, Case{"dangling", S_IFLNK}}) {
        SCOPED_TRACE(c.name);
        auto opened = open_regular_file_for_append(dir_ / c.name, 0600);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().why, ReadRefusal::not_regular);
        EXPECT_EQ(opened.error().type, c.type);
    }
    ::close(reader);
    // With no reader left, a non-blocking open for writing fails with ENXIO by itself. The failure
    // must still say that a pipe stands there.
    auto unread = open_regular_file_for_append(dir_ / "pipe", 0600);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().type, S_IFIFO);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "a dangling link creates nothing at its target";
    // The log is unchanged, so nothing went through the link that names it.
    EXPECT_EQ(read_bytes(dir_ / "log"), "one\ntwo\n");
}

TEST_F(Files, FailureTextNamesTheFileAndWhatStandsThere) {
    const fs::path path = dir_ / "device-only.vault";
    // The text gives the file name first and then its folder, not one joined path.
    const std::string where = "device-only.vault in " + dir_.string() + " is ";
    struct Case {
        mode_t type;
        std::string text;
    };
    // Each file type has its own words. Both device types share one, and a type of 0, which
    // matches none of the others, falls back to "something else".
    const Case cases[] = {
        {S_IFLNK, where + "a symbolic link, not a regular file, so it was not opened"},
        {S_IFDIR, where + "a folder, not a regular file, so it was not opened"},
        {S_IFIFO, where + "a named pipe, not a regular file, so it was not opened"},
        {S_IFSOCK, where + "a socket, not a regular file, so it was not opened"},
        {S_IFCHR, where + "a device, not a regular file, so it was not opened"},
        {S_IFBLK, where + "a device, not a regular file, so it was not opened"},
        {0, where + "something else, not a regular file, so it was not opened"},
    };
    // The EINVAL in these failures must not show in the text: for not_regular the words come from
    // the type alone.
    for (const auto& c : cases)
        EXPECT_EQ(file_failure_text(
                      path, FileReadFailure{ReadRefusal::not_regular, io_error_from_errno(EINVAL), c.type}),
                  c.text);
    // Other failures keep the system's words.
    EXPECT_EQ(file_failure_text(path, FileReadFailure{ReadRefusal::unreadable, io_error_from_errno(EACCES)}),
              "Permission denied");
    EXPECT_EQ(file_failure_text(path, FileReadFailure{ReadRefusal::too_large, io_error_from_errno(EFBIG)}),
              "File too large");
    // What a real read of a link answers.
    fs::create_symlink(dir_ / "elsewhere", path);
    EXPECT_EQ(file_failure_text(path, read_regular_file(path, 100).error()),
              where + "a symbolic link, not a regular file, so it was not opened");
}

// ---- leftovers of killed writers --------------------------------------------------------------

TEST(FilesNames, LeftoverTemporaryNames) {
    struct Case {
        std::string name;
        bool leftover;
    };
    // The refused names each miss the pattern in a single point or lack the digits altogether: 15
    // digits, 17 digits, capitals, a g among the digits, a dash for the dot, or something after
    // .tmp.
    const Case cases[] = {
        {"device-only.vault.0123456789abcdef.tmp", true},
        {"state.json.fedcba9876543210.tmp", true},
        {"0123456789abcdef0123456789abcdef.0000000000000000.tmp", true},
        {"x.0123456789abcdef.tmp", true},
        {".0123456789abcdef.tmp", false},  // no name before the digits
        {"device-only.vault.0123456789ABCDEF.tmp", false},
        {"device-only.vault.0123456789abcde.tmp", false},
        {"device-only.vault.0123456789abcdef0.tmp", false},
        {"device-only.vault-0123456789abcdef.tmp", false},
        {"device-only.vault.0123456789abcdeg.tmp", false},
        {"device-only.vault.0123456789abcdef.tmp.1", false},
        {"device-only.vault.0123456789abcdef.TMP", false},
        {"device-only.tmp", false},
        {"notes.tmp", false},
        {"device-only.vault", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_leftover_temporary_name(c.name), c.leftover) << c.name;
}

TEST_F(Files, SweepRemovesOnlyTheWritersLeftovers) {
    const std::vector<std::string> leftovers = {"device-only.vault.0123456789abcdef.tmp",
                                                "state.json.fedcba9876543210.tmp"};
    // The folder and the link have names that match the pattern, so the name alone does not
    // condemn an entry: it must also be a regular file.
    const std::vector<std::string> kept = {"device-only.vault",
                                           "notes.tmp",
                                           "device-only.vault.0123456789ABCDEF.tmp",
                                           "sub",
                                           "folder.0123456789abcdef.tmp",
                                           "link.0123456789abcdef.tmp"};
    for (const auto& name : leftovers) write_bytes(dir_ / name, "sealed");
    write_bytes(dir_ / "device-only.vault", "sealed");
    write_bytes(dir_ / "notes.tmp", "x");
    write_bytes(dir_ / "device-only.vault.0123456789ABCDEF.tmp", "x");
    fs::create_directory(dir_ / "folder.0123456789abcdef.tmp");
    fs::create_directory(dir_ / "sub");
    write_bytes(dir_ / "sub" / "inner.0123456789abcdef.tmp", "x");
    // A link is no temporary of ours, and what it names is left alone too.
    write_bytes(dir_ / "sub" / "target", "x");
    fs::create_symlink(dir_ / "sub" / "target", dir_ / "link.0123456789abcdef.tmp");

    remove_leftover_temporaries(dir_);
    // The expected list is what was kept and nothing else, sorted as names() sorts, so a leftover
    // that survived fails the check as well as a file wrongly removed.
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "inner.0123456789abcdef.tmp")) << "only the folder itself is swept";
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "target"));

    // A missing folder is nothing to do.
    remove_leftover_temporaries(dir_ / "missing");
}

// A writer at work holds the folder: its temporary file is not a leftover, and the sweep leaves
// everything for the next time.
TEST_F(Files, SweepLeavesAFolderAWriterHolds) {
    const fs::path temp = dir_ / "device-only.vault.0123456789abcdef.tmp";
    write_bytes(temp, "half");
    // A lock taken with flock belongs to the open file description, so it stands against another
    // open of the folder even within this process.
    const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A shared lock is enough to hold the sweep off. The sweep must not wait for it either, since
    // this same thread releases it afterwards.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    remove_leftover_temporaries(dir_);
    EXPECT_TRUE(fs::exists(temp));
    ::close(held);
    // Closing the only descriptor dropped the lock, so the same temporary now goes.
    remove_leftover_temporaries(dir_);
    EXPECT_FALSE(fs::exists(temp));
}

// Sweeps running all the while two writers replace files never make a write fail or remove a
// file that was put in place.
TEST_F(Files, SweepsBesideWritersNeverBreakAWrite) {
    std::atomic<bool> writing = true;
    std::atomic<int> failures = 0;
    std::thread sweeper([&] {
        while (writing) remove_leftover_temporaries(dir_);
    });
    auto writer = [&](const std::string& name) {
        for (int i = 0; i < 200; ++i) {
            if (!write_file_atomic(dir_ / name, "content " + std::to_string(i))) ++failures;
            // Counts just NotReplaced as a failure. ReplacedNotSynced would mean that the file is
            // in place.
            if (std::holds_alternative<NotReplaced>(
                    replace_file_atomically(RealFileOps::shared(), dir_ / ("s-" + name), "x")))
                ++failures;
        }
    };
    std::thread a(writer, "a.vault"), b(writer, "b.vault");
    a.join();
    b.join();
    // Cleared after both writers are joined, so sweeps go on as long as files are written, and
    // before the sweeper is joined, which would otherwise never end.
    writing = false;
    sweeper.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.vault", "b.vault", "s-a.vault", "s-b.vault"}));
}

TEST(FilesTime, UnixSeconds) {
    using std::chrono::system_clock;
    const system_clock::time_point epoch{};
    struct Case {
        system_clock::time_point t;
        std::uint64_t seconds;
    };
    // Part seconds are dropped, so 1500 ms gives 1. Times before the epoch give 0, even by one
    // nanosecond, where converting a negative count to unsigned would give a huge number.
    const Case cases[] = {
        {epoch, 0},
        {epoch + std::chrono::milliseconds(1500), 1},
        {epoch - std::chrono::seconds(1), 0},
        {epoch - std::chrono::nanoseconds(1), 0},
        {epoch - std::chrono::hours(24 * 365 * 30), 0},
        {epoch + std::chrono::seconds(1704067200), 1704067200},  // 2024-01-01 00:00:00 UTC
    };
    for (const auto& c : cases) EXPECT_EQ(unix_seconds(c.t), c.seconds);

    // The three readings and the last one are taken in order, so each may equal the one before it
    // but not be less, provided the clock is not set back meanwhile.
    std::uint64_t before = unix_seconds(system_clock::now());
    std::uint64_t now = unix_now();
    std::uint64_t via_callback = unix_now_callback();
    EXPECT_LE(before, now);
    EXPECT_LE(now, via_callback);
    EXPECT_LE(via_callback, unix_seconds(system_clock::now()));
}

TEST(FilesNames, CheckPlainName) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool disallowed;
    };
    // True means that the text holds a character outside letters, digits, dash, dot and
    // underscore. Only characters are judged, so an empty text and ".." pass. The s suffix keeps
    // the NUL inside "a\0b"; without it the string would end after the a.
    const Case cases[] = {
        {"abc-1.2_x", false}, {"", false},     {"ABCxyz09", false}, {"..", false},
        {"a b", true},        {"a/b", true},   {"a:b", true},       {"~", true},
        {"h\xC3\xA9", true},  {"a\0b"s, true}, {"line\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_plain_name(c.text), c.disallowed) << testing::PrintToString(c.text);
}

TEST(FilesJson, WritePortEntry) {
    for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{8080}, std::uint16_t{65535}}) {
        // The object keeps insertion order, so the port must come after the pid that is already
        // there, written as a number and not as text. The ports include both ends of the 16-bit
        // range.
        nlohmann::ordered_json obj = {{"pid", 42}};
        write_port_entry(obj, port);
        EXPECT_EQ(obj.dump(), R"({"pid":42,"port":)" + std::to_string(port) + "}");
    }
}

}  // namespace
}  // namespace tavlin
