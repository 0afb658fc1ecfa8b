/*
 * Runs the agent browser as a child process and decides which DevTools address agents get. A start
 * launches an installed browser with DevTools on pipes, puts a relay socket in front, seals the
 * address to disk and keeps the child in OwnBrowser; ending undoes this. OwnBrowser's mutex guards
 * the running entry, while its generation counter lets an end interrupt a start that still holds
 * the mutex. Addresses are checked both when written and when read. Starts asked for by an agent
 * first pass a recorded, redeemed release, and the view and door functions report the resulting
 * state.
 */
#include "browser/own_browser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <thread>

#include "agent_channel/agent_configs.hpp"
#include "agent_channel/store.hpp"
#include "app_base/agent_tools.hpp"
#include "app_base/state.hpp"
#include "browser/cdp.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_fields.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "device_key/device_key.hpp"
#include "local_vault/envelope.hpp"
#include "platform/paths.hpp"
#include "tavlin_config.hpp"

namespace tavlin::browser {

namespace fs = std::filesystem;

// Gives both the data folder and the profile below it, since callers need the first for sealed
// records and the second for the browser. Nothing is created here; start_or_find_own_browser makes
// the profile folder just before it launches.
Result<BrowserDirs> agent_browser_profile_dir(const platform::App&) {
    auto data = TRY(platform::data_dir());
    auto profile = data / "agent-browser" / "profile";
    return BrowserDirs{std::move(data), std::move(profile)};
}

// ---- the browser processes -------------------------------------------------------------------

std::string_view browser_kind_word(BrowserKind kind) {
    // There is no default case: chromium breaks out to the final return, which also gives a value
    // outside the enum a word.
    switch (kind) {
        case BrowserKind::chrome:
            return "chrome";
        case BrowserKind::edge:
            return "edge";
        case BrowserKind::chromium:
            break;
    }
    return "chromium";
}

// The name people see in messages and in the view's browser_name, while browser_kind_word gives
// the short word for the view's browser field.
std::string_view browser_display_name(BrowserKind kind) {
    switch (kind) {
        case BrowserKind::chrome:
            return "Google Chrome";
        case BrowserKind::edge:
            return "Microsoft Edge";
        case BrowserKind::chromium:
            break;
    }
    return "Chromium";
}

namespace {

using namespace std::chrono_literals;

// A child started by run_detached. Its status, once reaped, is kept: the pid is never asked about
// again, since it may belong to a stranger by then.
class ProcessChild : public BrowserChild {
public:
    explicit ProcessChild(pid_t pid) : pid_(pid) {}

    // Besides answering, this reaps: the first call after the child's end collects its status, so
    // the other methods call it before they touch the pid. A failed waitpid sets unknown_, and
    // from then on the child counts as ended with no known status.
    bool running() override {
        if (status_ || unknown_) return false;
        const auto asked = sys::waitpid(pid_, WNOHANG);
        if (!asked) {
            unknown_ = true;
            return false;
        }
        // The result has two layers: the outer one is the call's own failure, the inner one is
        // empty while the child still runs and holds the wait status once it was reaped.
        if (!*asked) return true;
        status_ = **asked;
        return false;
    }

    void stop() override {
        // The negative pid signals the whole process group, so the browser's helper processes get
        // SIGTERM as well. running() comes first because a reaped pid could already name another
        // process.
        if (running()) (void)sys::kill(-pid_, SIGTERM);
    }

    // Gives the child about 3 seconds to end by itself, asking every 50 ms, then kills its group
    // and waits for it. Call stop() first, as stop_and_finish does, or a healthy browser simply
    // uses up the 3 seconds and is killed. On a child that has already ended it returns at once.
    void finish() override {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        if (!running()) return;
        process::kill_group(pid_);
        // The kill can't be ignored, so this wait has no deadline. Its status is kept so that
        // later calls don't ask about the pid again.
        if (const auto reaped = process::wait(pid_)) {
            status_ = *reaped;
        } else {
            unknown_ = true;
        }
    }

    // Words for a message, such as "exit code 1" or "signal 11". Empty while the child runs and
    // also when its status could not be learned, so callers need a fallback text.
    std::optional<std::string> exit_text() override {
        if (running() || !status_) return std::nullopt;
        if (WIFEXITED(*status_)) return "exit code " + std::to_string(WEXITSTATUS(*status_));
        if (WIFSIGNALED(*status_)) return "signal " + std::to_string(WTERMSIG(*status_));
        return "ended";
    }

private:
    pid_t pid_;
    std::optional<int> status_;
    bool unknown_ = false;
};

// An installed browser's kind and the place to look for it, relative to the launcher's root_.
struct KnownBrowser {
    BrowserKind kind;
    std::string_view path;
};

// Order is preference: Chrome before Edge before Chromium, and the first match wins. The paths
// have no leading slash because joining an absolute path to root_ would throw root_ away.
constexpr KnownBrowser known_browsers[] = {
    {BrowserKind::chrome, "usr/bin/google-chrome-stable"},
    {BrowserKind::chrome, "usr/bin/google-chrome"},
    {BrowserKind::chrome, "opt/google/chrome/google-chrome"},
    {BrowserKind::edge, "usr/bin/microsoft-edge-stable"},
    {BrowserKind::edge, "usr/bin/microsoft-edge"},
    {BrowserKind::edge, "opt/microsoft/msedge/microsoft-edge"},
    {BrowserKind::chromium, "usr/bin/chromium"},
    {BrowserKind::chromium, "usr/bin/chromium-browser"},
};

}  // namespace

sys::IoResult<std::unique_ptr<BrowserChild>> SystemBrowserLauncher::run_detached(
    const fs::path& program, const std::vector<std::string>& arguments,
    const std::vector<std::pair<int, int>>& descriptors) {
    // argv[0] is the program itself and the caller's arguments follow. The environment is built
    // from allowed_environment rather than handed on whole.
    process::Launch launch{.argv = {program.string()}, .environment = process::allowed_environment({})};
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    // stop() and finish() signal the group named by the child's pid, which works only if the child
    // leads a group of its own.
    launch.own_group = true;
    launch.only_standard_streams = true;
    // Each pair is the descriptor number inside the child, then ours. The caller passes 3 and 4
    // for the DevTools pipes.
    launch.extra_fds = descriptors;
    const auto child = TRY(process::spawn(launch));
    // From here the ProcessChild is what reaps the process; dropping it without finish() leaves
    // the browser running or unreaped.
    return std::unique_ptr<BrowserChild>(std::make_unique<ProcessChild>(child.pid));
}

bool SystemBrowserLauncher::probe_devtools(std::string_view address) {
    // An address counts as answering only if it lists its DevTools targets within 3 seconds. This
    // blocks the caller, so start_or_find_own_browser calls it before taking the mutex.
    return list_devtools_targets(address, 3000ms).has_value();
}

std::optional<FoundBrowser> SystemBrowserLauncher::find_chromium_browsers() {
    for (const auto& known : known_browsers) {
        const fs::path candidate = root_ / known.path;
        // stat follows symbolic links, so a link in usr/bin to the real program counts, while a
        // dangling link or a folder does not.
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return FoundBrowser{known.kind, candidate};
    }
    return std::nullopt;
}

CommandResult<void> SealedOwnBrowserStore::store(const fs::path& data_dir,
                                                 const std::optional<std::string>& address) {
    const fs::path file = data_dir / own_browser_record_file;
    // No address means forget the record. A file that is already gone counts as success, so
    // removal can be repeated.
    if (!address) {
        if (auto removed = sys::unlink(file);
            !removed && removed.error().code != std::errc::no_such_file_or_directory)
            return std::unexpected(CommandError(removed.error()));
        return {};
    }
    // The key lookup, which may make the key, takes lock_vault_files itself; the write is done
    // under it too.
    const auto keys = platform::make_default_key_store();
    auto loaded = TRY(agent_channel::load_agent_store(*keys, data_dir, true));
    // Loading can succeed and still give no key. Without one the address can't be sealed, so
    // nothing is written.
    if (!loaded.key) return std::unexpected(text_error(own_texts::no_key));
    const local_vault::StoreLock lock = TRY(local_vault::lock_vault_files(data_dir));
    // The own context both binds the envelope to this record and lets write_agent_browser_address
    // accept the application's own DevTools address, which it refuses under other contexts.
    return write_agent_browser_address(file, local_vault::kAgentBrowserOwnVault.context, loaded.key->view(),
                                       *address);
}

// ---- starting and ending -------------------------------------------------------------------

namespace {

// The longest one launch attempt may take to answer. The message in start_or_find_own_browser
// spells out "20 s", so change both together.
constexpr auto come_up_wait = 20s;
constexpr auto poll_every = 50ms;

Failure did_not_start(std::string message) {
    return failure_with_message(own_texts::code_did_not_start, std::move(message));
}

Failure folder_failure(std::string_view why) {
    return did_not_start("Tavlin Zuzid couldn't make the agent browser's folder (" + std::string(why) + ").");
}

Failure ended_while_starting() {
    return did_not_start(std::string(own_texts::ended_while_starting));
}

Failure did_not_come_up(BrowserKind kind, std::string_view detail) {
    return failure_with_message(
        own_texts::code_failed,
        std::string(browser_display_name(kind)) + " started as Tavlin's agent browser but did not come up (" +
            std::string(detail) + "). Close any window of it that Tavlin Zuzid opened, then call again.");
}

// Nanoseconds since the epoch, the same scale as wall_now_ns, so file times and the start time
// compare directly.
std::int64_t wall_ns(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The newest ".dmp" written since `since` in the profile's crash folders.
std::optional<std::string> find_crash_report(const fs::path& profile, std::int64_t since) {
    std::optional<std::string> found;
    std::int64_t found_at = 0;
    for (const std::string_view folder :
         {"Crashpad/pending", "Crashpad/completed", "Crash Reports/pending", "Crash Reports/completed"}) {
        std::error_code error;
        fs::directory_iterator it(profile / folder, error);
        // A missing folder is normal, because a profile usually has only some of these four; the
        // search goes on with the next.
        if (error) continue;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::int64_t at = wall_ns(st.st_mtim);
            // Reports left by earlier runs stay in the profile, and without this test one of them
            // would be blamed for the present failure.
            if (at < since) continue;
            // The name ends up in a message for people, so it is cleaned first and the suffix is
            // tested on the cleaned form.
            std::string name = clean_text(it->path().filename().string(), 120);
            if (!name.ends_with(".dmp")) continue;
            // Across all four folders the latest modification time wins; on equal times the one
            // found first stays.
            if (!found || at > found_at) {
                found = std::move(name);
                found_at = at;
            }
        }
    }
    return found;
}

// Uses the system clock rather than the steady one because the value is compared with file
// modification times.
std::int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The ending used on the failed paths of a start: SIGTERM to the group, then the bounded wait and
// the kill. It can block for about 3 seconds.
void stop_and_finish(BrowserChild& child) {
    child.stop();
    child.finish();
}

}  // namespace

void reap_own_browser(OwnBrowser& own, const fs::path& data_dir) {
    // The caller must hold own.mutex, since this reads and clears own.running. It acts only when
    // the child has ended by itself; a live browser is left alone.
    if (!own.running || own.running->child->running()) return;
    (void)own.store->store(data_dir, std::nullopt);
    // The child is moved out before reset(), which destroys the rest of the entry including its
    // pipe. Otherwise finish() would have nothing left to act on.
    auto child = std::move(own.running->child);
    own.running.reset();
    child->finish();
}

namespace {

// The two pipes of a browser's DevTools: it reads our commands on its 3 and writes on its 4.
struct BrowserPipes {
    sys::Pipe commands;  // we write, the browser reads
    sys::Pipe answers;   // the browser writes, we read
};

}  // namespace

std::optional<std::pair<std::string, BrowserKind>> own_browser_address(OwnBrowser& own,
                                                                       const fs::path& data_dir) {
    // A start holds this mutex while it waits for the browser, so this call can block for that
    // long. Reaping first means the address of a browser that was closed meanwhile isn't given
    // out.
    const std::lock_guard lock(own.mutex);
    reap_own_browser(own, data_dir);
    if (!own.running) return std::nullopt;
    return std::pair{own.running->address, own.running->kind};
}

Result<std::string> start_own_browser(platform::App& app, bool agent_tools_live) {
    // Drops the was_running flag for callers that need only the address, whether the browser is
    // new or was already there.
    auto started = TRY(start_or_find_own_browser(app, agent_tools_live));
    return std::move(started.address);
}

// Gives the running browser or starts one. The slow questions to disk, key store and network come
// before the mutex, the refusals are decided under it in a fixed order, and the mutex then stays
// held through the launch, so two callers can't start two browsers on one profile.
Result<OwnBrowserStart> start_or_find_own_browser(platform::App& app, bool agent_tools_live) {
    const auto dirs = agent_browser_profile_dir(app);
    if (!dirs) return std::unexpected(did_not_start(std::string(own_texts::no_folder)));
    const auto own = app.state<OwnBrowser>();
    if (!own) return std::unexpected(did_not_start(std::string(own_texts::no_folder)));

    const ViewSources sources{dirs->data, view_sources().key};
    // Starts as true so that a saved address that can't be read blocks the start. It turns false
    // when nothing is saved, when the saved address is marked unconfirmed, or when it doesn't
    // answer the probe.
    bool saved_in_the_way = true;
    if (const auto saved = read_saved_agent_browser(dirs->data, sources.key)) {
        saved_in_the_way = *saved && !is_agent_browser_unconfirmed(dirs->data, **saved, sources.key) &&
                           own->launcher->probe_devtools(**saved);
    }
    const bool allowed = own_browser_allowed();
    const bool locked = !agent_channel::vault_unlocked(app);
    const auto found = own->launcher->find_chromium_browsers();

    const std::lock_guard lock(own->mutex);
    // Remembered so the launch can tell whether end_own_browser was called since. That function
    // raises the counter before it asks for the mutex held here.
    const std::uint64_t generation = own->generation.load();
    reap_own_browser(*own, dirs->data);

    // The refusals come before the look at own->running, so even a browser that already runs isn't
    // handed out while the setting is off, the tools are off or the vault was locked.
    if (!allowed) return std::unexpected(failure(own_texts::code_own_off, own_texts::own_off));
    if (!agent_tools_live) return std::unexpected(failure(own_texts::code_tools_off, own_texts::tools_off));
    if (locked) return std::unexpected(failure(own_texts::code_unlock_first, own_texts::unlock_first));
    if (saved_in_the_way)
        return std::unexpected(failure(own_texts::code_saved_by_hand, own_texts::saved_by_hand));
    // The true tells the caller that the browser was already running, which
    // start_own_browser_for_agent records as a different outcome.
    if (own->running) return OwnBrowserStart{own->running->address, true};
    if (!found)
        return std::unexpected(failure_with_message(
            own_texts::code_not_found,
            "Tavlin Zuzid couldn't find Google Chrome, Microsoft Edge or Chromium on this "
            "computer. Install Google Chrome (" +
                std::string(config::chrome_download_url) + "), then press Start again."));

    std::error_code error;
    fs::create_directories(dirs->profile, error);
    if (error) return std::unexpected(folder_failure(error.message()));
    // create_directories leaves an existing folder's mode alone and makes new ones by the umask,
    // so the mode is set each time. The profile also holds the relay socket, and 0700 keeps other
    // users of the computer out of it.
    if (auto restricted = sys::chmod(dirs->profile, 0700); !restricted)
        return std::unexpected(folder_failure(io_error_text(restricted.error())));

    // Taken once before both attempts, so a crash report from either one counts as new.
    const std::int64_t started_at = wall_now_ns();
    // DevTools on a pipe of ours rather than a port: any program of this computer could connect
    // to a port and drive the tab (read what is typed into it), and none can open our pipe. The
    // relay in front of it lets only this program in.
    const std::vector<std::string> arguments = {"--user-data-dir=" + dirs->profile.string(),
                                                "--remote-debugging-pipe", "--no-first-run",
                                                "--no-default-browser-check", "about:blank"};
    const fs::path relay_socket = dirs->profile / own_devtools_socket_name;
    std::string detail;
    // A browser that ends by itself before answering gets one more try with fresh pipes. One that
    // still runs but stays silent is not tried again, and every other failure returns at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto commands = sys::pipe();
        auto answers = sys::pipe();
        if (!commands || !answers)
            return std::unexpected(
                folder_failure(io_error_text(!commands ? commands.error() : answers.error())));
        BrowserPipes pipes{std::move(*commands), std::move(*answers)};
        // Descriptor 3 is the browser's reading end and 4 its writing end, the numbers that
        // --remote-debugging-pipe uses.
        auto started = own->launcher->run_detached(
            found->program, arguments, {{3, pipes.commands.read.get()}, {4, pipes.answers.write.get()}});
        // The browser's ends are its own now: the pipe ends when the browser does.
        pipes.commands.read = sys::Fd();
        pipes.answers.write = sys::Fd();
        // Checked only after the browser's ends are closed above, so a failed launch leaves no
        // stray descriptor; the remaining ends close with pipes.
        if (!started)
            return std::unexpected(did_not_start(
                std::string(browser_display_name(found->kind)) +
                " didn't start as Tavlin's agent browser. Close any window of it that Tavlin Zuzid "
                "opened, then press Start again."));
        std::unique_ptr<BrowserChild> child = std::move(*started);
        auto pipe = DevToolsPipe::open(std::move(pipes.commands.write), std::move(pipes.answers.read));
        if (!pipe) {
            stop_and_finish(*child);
            return std::unexpected(did_not_start("Tavlin Zuzid couldn't keep the agent browser's address (" +
                                                 pipe.error().message + ")."));
        }
        const auto deadline = std::chrono::steady_clock::now() + come_up_wait;
        bool answered = false;
        while (true) {
            // The wait for an answer also paces the loop, in steps of 50 ms. An answer is looked
            // for before the child's state, so a browser that answered in time is not taken for
            // one that ended.
            if ((*pipe)->answered(poll_every)) {
                answered = true;
                break;
            }
            if (!child->running()) break;
            if (std::chrono::steady_clock::now() >= deadline || own->generation.load() != generation) break;
        }
        // This comes before the use of answered: a browser that came up just as an end was asked
        // for must still be stopped. An end that arrives after this test waits for the mutex and
        // then finds the browser in own->running.
        if (own->generation.load() != generation) {
            // On every failed path the DevTools link goes first and the process after it, so
            // nothing can drive a browser that is being stopped.
            pipe->reset();
            stop_and_finish(*child);
            return std::unexpected(ended_while_starting());
        }
        if (answered) {
            const std::string address(own_devtools_address);
            // The relay is served before the address is stored, so whoever reads the record finds
            // something to connect to.
            auto served = (*pipe)->serve(relay_socket, platform::PeerCheck::this_program());
            if (!served) {
                pipe->reset();
                stop_and_finish(*child);
                return std::unexpected(folder_failure(served.error().message));
            }
            // Without a kept record the browser is stopped again, so own->running is set only
            // after the address was stored.
            if (auto kept = own->store->store(dirs->data, address); !kept) {
                pipe->reset();
                stop_and_finish(*child);
                return std::unexpected(did_not_start(
                    "Tavlin Zuzid couldn't keep the agent browser's address (" + kept.error().text() + ")."));
            }
            // From here the running entry owns child and pipe together. Dropping the entry closes
            // the pipe, but the process still needs stop() and finish().
            own->running = RunningOwnBrowser{address, std::move(child), found->kind, std::move(*pipe)};
            return OwnBrowserStart{address, false};
        }
        pipe->reset();
        // Still running here means the 20 seconds passed without an answer. An ended child falls
        // through to the text below and the next attempt.
        if (child->running()) {
            stop_and_finish(*child);
            return std::unexpected(did_not_come_up(found->kind, "its DevTools did not answer within 20 s"));
        }
        // Overwritten by each attempt, so the final message describes the last one, for example
        // "signal 11, crash report abc.dmp".
        detail = child->exit_text().value_or("it ended");
        if (const auto report = find_crash_report(dirs->profile, started_at))
            detail += ", crash report " + *report;
        child->finish();
    }
    return std::unexpected(did_not_come_up(found->kind, detail));
}

void end_own_browser(platform::App& app, bool in_background) {
    const auto dirs = agent_browser_profile_dir(app);
    const auto own = app.state<OwnBrowser>();
    if (!dirs || !own) return;
    // Raised before the mutex is asked for, because a start may hold it for many seconds. The
    // start sees the new number at its next poll, stops its browser and lets go of the mutex.
    own->generation.fetch_add(1);
    std::optional<RunningOwnBrowser> ended;
    {
        const std::lock_guard lock(own->mutex);
        // Only the swap happens under the mutex; the slow stopping comes after it, so others see
        // at once that no browser is running.
        ended.swap(own->running);
    }
    if (!ended) return;
    (void)own->store->store(dirs->data, std::nullopt);
    // Nobody drives it from here on.
    ended->pipe.reset();
    ended->child->stop();
    // Shared, so that the thread can keep the child alive after this function returns, and so that
    // the child is still here to wait for if the thread can't be started.
    std::shared_ptr<BrowserChild> child = std::move(ended->child);
    bool waited_elsewhere = false;
    // When false the caller waits until the browser is gone, about 3 seconds at most before the
    // kill.
    if (in_background) {
        auto thread = start_thread("tavlin-agent-browser-end", 0, [child] { child->finish(); });
        if (thread) {
            thread->detach();
            waited_elsewhere = true;
        }
    }
    // Without a thread of its own the wait happens here: a browser that ignores SIGTERM must not
    // outlive the lock.
    if (!waited_elsewhere) child->finish();
    (void)app.emit(app_base::agent_tools_event, "null");
}

void own_browser_on_lock(platform::App& app, const std::string& payload_json) {
    // The payload is JSON text, so the quotes are part of the comparison. On "quit" the wait
    // happens in this thread, as a detached one would die with the process before it could kill a
    // browser that ignores SIGTERM.
    end_own_browser(app, payload_json != "\"quit\"");
}

void watch_channel_for_own_browser(platform::App app, agent_channel::UnlockReceiver unlock) {
    // Runs until next() gives nothing more, so it needs a thread of its own. Each value that says
    // the unlock is over ends the browser in the background, which keeps the loop free for the
    // next one.
    while (const auto until = unlock.next()) {
        if (!*until) end_own_browser(app, true);
    }
}

// ---- the agent browser's address ------------------------------------------------------------

namespace {

Failure not_loopback() {
    return failure(browser_texts::code_not_loopback, browser_texts::not_loopback);
}
Failure unreadable() {
    return failure(browser_texts::code_unreadable, browser_texts::unreadable);
}

constexpr std::string_view retired_folder = "agent-tools-retired";

// The sealed file that keeps the agent browser's address.
struct KeptAddress {
    std::uint8_t v = 1;
    std::string address;
};

// These names are the keys of the sealed JSON. Renaming one makes the files already kept
// unreadable.
constexpr auto kept_address_fields = record_fields<KeptAddress>("kept address", field("v", &KeptAddress::v),
                                                                field("address", &KeptAddress::address));

// Exactly 32 lowercase hex digits; other files in the retired folder are ignored.
bool is_marker_name(std::string_view name) {
    return name.size() == 32 &&
           std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Also lets through the application's own DevTools address, unchanged. Use it only for the own
// browser's record and address; saved and environment addresses go through check_devtools_address.
Result<std::string> check_agent_browser_address(std::string_view text) {
    if (is_own_devtools_address(text)) return std::string(text);
    return check_devtools_address(text);
}

Result<std::string> check_devtools_address(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (text.size() < scheme.size() || !text.starts_with(scheme)) return std::unexpected(not_loopback());
    std::string_view rest = text.substr(scheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        // The host must be followed directly by a colon, so "127.0.0.1.example:80" doesn't pass as
        // 127.0.0.1.
        if (!rest.starts_with(host) || rest.size() <= host.size() || rest[host.size()] != ':') continue;
        const std::string_view port = rest.substr(host.size() + 1);
        // Refusing a leading zero also rules out port 0, and at most five digits means the number
        // can't overflow in from_chars below. What is left to test is the range: 70000 has five
        // digits but is refused.
        if (port.empty() || port.size() > 5 || port[0] == '0' ||
            !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected(not_loopback());
        unsigned value = 0;
        std::from_chars(port.data(), port.data() + port.size(), value);
        if (value > 65535) return std::unexpected(not_loopback());
        return std::string(scheme) + std::string(host) + ":" + std::to_string(value);
    }
    return std::unexpected(not_loopback());
}

DataKeySource data_key_from(platform::KeyStore& keys) {
    // Holds only a reference, so the key store must outlive the returned source. view_sources
    // captures its own handle instead.
    return [&keys] { return local_vault::read_data_key(keys); };
}

// Has three outcomes: an address, empty when there is no file, and one and the same failure for
// everything else, be it a refused read, a missing key, a wrong envelope or a bad address. Callers
// rely on "nothing kept" and "can't tell" staying apart.
Result<std::optional<std::string>> read_kept_address(const fs::path& path, std::string_view context,
                                                     const DataKeySource& key) {
    const auto bytes = read_regular_file(path, kKeptFileMaxBytes);
    if (!bytes) {
        if (bytes.error().why == ReadRefusal::unreadable &&
            bytes.error().error.code == std::errc::no_such_file_or_directory)
            return std::optional<std::string>();
        return std::unexpected(unreadable());
    }
    // The key is asked for only once a file was read, so the key store is left alone when nothing
    // is kept.
    const auto data_key = key();
    if (!data_key || !*data_key) return std::unexpected(unreadable());
    const auto plain = local_vault::open_envelope((**data_key).view(), context, *bytes);
    if (!plain) return std::unexpected(unreadable());
    const auto parsed = parse_json<Json>(text_view(plain->view()));
    if (!parsed) return std::unexpected(unreadable());
    const auto kept = read_record(kept_address_fields, *parsed);
    // Only the version that KeptAddress itself starts with is read; a record with another number
    // counts as unreadable.
    if (!kept || kept->v != KeptAddress{}.v) return std::unexpected(unreadable());
    // Only the own browser's record may hold the address that names the application.
    auto checked = context == local_vault::kAgentBrowserOwnVault.context
                       ? check_agent_browser_address(kept->address)
                       : check_devtools_address(kept->address);
    if (!checked) return std::unexpected(unreadable());
    return std::optional<std::string>(std::move(*checked));
}

Result<std::optional<std::string>> read_saved_agent_browser(const fs::path& dir, const DataKeySource& key) {
    return read_kept_address(dir / local_vault::kAgentBrowserVault.name,
                             local_vault::kAgentBrowserVault.context, key);
}

bool is_agent_browser_unconfirmed(const fs::path& dir, std::string_view address, const DataKeySource& key) {
    const auto& file = local_vault::kAgentBrowserUnconfirmedVault;
    const auto kept = read_kept_address(dir / file.name, file.context, key);
    // A mark that can't be read counts as set, so a doubtful address is not used as a confirmed
    // one. No mark, or a mark for another address, means not unconfirmed.
    if (!kept) return true;
    return *kept && **kept == address;
}

CommandResult<void> write_agent_browser_address(const fs::path& path, std::string_view context,
                                                ByteView data_key, std::string_view address) {
    // The same check by context as in read_kept_address, so nothing is written that the reader
    // would refuse. The checked spelling is what gets sealed.
    const auto checked = context == local_vault::kAgentBrowserOwnVault.context
                             ? check_agent_browser_address(address)
                             : check_devtools_address(address);
    if (!checked) return std::unexpected(text_error(checked.error().message));
    const auto text = write_json(write_record(kept_address_fields, KeptAddress{.address = *checked}));
    if (!text) return std::unexpected(text_error(text.error().message));
    const auto sealed = TRY(local_vault::seal_envelope(data_key, context, to_bytes(*text)));
    // Replacing the file in one step means a reader finds either the old record or the new one,
    // not half of one.
    return write_file_atomic(path, sealed);
}

bool own_browser_allowed_in(const std::optional<fs::path>& dir) {
    // The own browser is allowed unless a regular file with the marker's name is there. With no
    // known folder the answer is no; a folder or symbolic link of that name doesn't count, as
    // lstat doesn't follow links.
    if (!dir) return false;
    struct stat st {};
    const fs::path marker = *dir / browser_texts::own_off_marker;
    if (::lstat(marker.c_str(), &st) != 0) return true;
    return !S_ISREG(st.st_mode);
}

bool own_browser_allowed() {
    return own_browser_allowed_in(app_base::data_dir_from_home());
}

ViewSources view_sources() {
    auto keys = platform::make_default_key_store();
    std::optional<fs::path> dir;
    if (auto made = app_base::app_dir()) dir = std::move(*made);
    // The captured handle keeps the key store usable for as long as the returned source exists.
    // dir stays empty if the folder can't be had, and users of ViewSources test for that.
    return ViewSources{std::move(dir), [keys] { return local_vault::read_data_key(*keys); }};
}

namespace {

// The SHA-256 of the retired sign-ins still waiting for their end, or null; "" when it cannot be told.
OrderedJson revoke_lost_value(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return "";
    const fs::path folder = *data_dir / retired_folder;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // No folder means nothing was retired, which is null. Any other error gives "", so the view
    // doesn't report an empty list it could not read.
    if (error) return error == std::errc::no_such_file_or_directory ? OrderedJson(nullptr) : OrderedJson("");
    std::vector<std::string> waiting;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return "";
        const std::string name = it->path().filename().string();
        if (!is_marker_name(name)) continue;
        const auto content = read_regular_file(it->path(), 64);
        // Only a file holding exactly "ended\n" is done. One that is longer than 64 bytes or can't
        // be read still counts as waiting.
        if (content && text_view(*content) == "ended\n") continue;
        waiting.push_back(name);
    }
    // A failed increment can also turn the iterator into the end iterator, which leaves the loop
    // without passing the test inside it.
    if (error) return "";
    if (waiting.empty()) return nullptr;
    // Folder order is arbitrary; sorting makes the same set of names give the same digest each
    // time.
    std::ranges::sort(waiting);
    std::string joined;
    for (const auto& name : waiting) {
        if (!joined.empty()) joined += '\n';
        joined += name;
    }
    const auto digest = sha256(to_bytes(joined));
    if (!digest) return "";
    return hex_encode(*digest);
}

std::string_view file_word(const std::optional<fs::path>& state_path) {
    if (!state_path) return "unreadable";
    switch (app_base::stored_status(*state_path)) {
        case app_base::StoredStatus::loaded:
            return "whole";
        case app_base::StoredStatus::missing:
            return "missing";
        case app_base::StoredStatus::damaged:
            return "damaged";
        case app_base::StoredStatus::unreadable:
            break;
    }
    return "unreadable";
}

// How long the view waits for a saved address to answer.
constexpr std::chrono::milliseconds view_probe_budget{800};

OrderedJson own_view(platform::App& app, const fs::path& data_dir) {
    OrderedJson own = OrderedJson::object();
    std::optional<std::pair<std::string, BrowserKind>> running;
    std::optional<BrowserKind> kind;
    if (const auto state = app.state<OwnBrowser>()) {
        running = own_browser_address(*state, data_dir);
        // A running browser decides the kind shown; otherwise it is the installed one that a start
        // would pick. With neither, both browser fields are null.
        if (running)
            kind = running->second;
        else if (const auto found = state->launcher->find_chromium_browsers())
            kind = found->kind;
    }
    own["running"] = running.has_value();
    own["address"] = running ? OrderedJson(running->first) : OrderedJson(nullptr);
    own["browser"] = kind ? OrderedJson(std::string(browser_kind_word(*kind))) : OrderedJson(nullptr);
    own["browser_name"] = kind ? OrderedJson(std::string(browser_display_name(*kind))) : OrderedJson(nullptr);
    own["install"] = std::string(config::chrome_download_url);
    return own;
}

}  // namespace

OrderedJson read_agent_tools_view(platform::App& app, bool on, const ViewSources& sources) {
    OrderedJson view = OrderedJson::object();
    view["on"] = on;
    view["binary"] = agent_channel::current_exe_text();
    view["kept_in"] = "keychain";
    // Starts as a failure, so an unknown data folder shows up as browser_unreadable and not as "no
    // address saved".
    Result<std::optional<std::string>> saved = std::unexpected(unreadable());
    if (sources.data_dir) saved = read_saved_agent_browser(*sources.data_dir, sources.key);
    view["browser"] = saved && *saved ? OrderedJson(**saved) : OrderedJson(nullptr);
    view["browser_unreadable"] = !saved.has_value();
    const bool allowed = sources.data_dir && own_browser_allowed_in(sources.data_dir);
    if (allowed && saved && *saved) {
        // Just one of the two fields appears, and only when the own browser is allowed and an
        // address is saved. An address marked unconfirmed isn't probed, which spares the view the
        // wait of up to 800 ms.
        if (is_agent_browser_unconfirmed(*sources.data_dir, **saved, sources.key))
            view["browser_unconfirmed"] = true;
        else
            view["browser_answers"] = list_devtools_targets(**saved, view_probe_budget).has_value();
    }

    bool cleanup = false, unconfirmed = false, lost = false, unproven = false;
    if (const auto flags = app.state<app_base::Unfinished>()) {
        cleanup = flags->cleanup_unfinished.load();
        unconfirmed = flags->revoke_unconfirmed.load();
        lost = flags->revoke_lost.load();
        unproven = flags->save_unproven.load();
    }
    OrderedJson revoke_lost = nullptr;
    if (lost) {
        revoke_lost = revoke_lost_value(app_base::data_dir_from_home());
        // If the flag is set but no retired sign-in is waiting any more, nothing is left to
        // confirm, so the unconfirmed flag is shown as cleared too. The "" for "can't tell" is not
        // null and leaves it as it was.
        if (revoke_lost.is_null()) unconfirmed = false;
    }
    view["cleanup_unfinished"] = cleanup;
    view["revoke_unconfirmed"] = unconfirmed;
    view["revoke_lost"] = std::move(revoke_lost);
    view["save_unproven"] = unproven;
    std::optional<fs::path> state_path;
    if (sources.data_dir) state_path = *sources.data_dir / app_base::state_file_name;
    view["file"] = file_word(state_path);
    // The "own" member is absent, not null, when the own browser is not allowed. Building it also
    // clears away a browser that has ended.
    if (allowed) view["own"] = own_view(app, *sources.data_dir);
    return view;
}

OrderedJson read_agent_tools_view(platform::App& app, bool on) {
    return read_agent_tools_view(app, on, view_sources());
}

// ---- choosing the agent browser --------------------------------------------------------------

Result<AgentBrowserChoice> pick_agent_browser_address(const Result<std::optional<std::string>>& saved,
                                                      bool allowed, const AddressHooks& hooks,
                                                      const std::optional<std::string>& environment) {
    // The order of choice: a saved address comes first, then the own browser, then the
    // environment. A saved address that can't be read ends the choice with its error, so the agent
    // isn't quietly sent to another browser.
    if (!saved) return std::unexpected(saved.error());
    std::optional<std::string> note;
    const bool was_saved = saved->has_value();
    if (was_saved) {
        const std::string address = TRY(check_devtools_address(**saved));
        // With the own browser off there is nothing to fall back to, so the saved address is given
        // out without a probe.
        if (!allowed) return AgentBrowserChoice{address, std::nullopt, false};
        if (!hooks.unconfirmed(address)) {
            if (hooks.probe(address)) return AgentBrowserChoice{address, std::nullopt, false};
            // A confirmed address that stays silent is marked, and later calls then skip both
            // probe and address until the mark no longer matches. Otherwise a different program
            // that later listens on the same port would be taken for the chosen browser.
            hooks.mark(address);
        }
        note = std::string(browser_texts::saved_silent_note);
    }
    if (was_saved || allowed) {
        const auto own = hooks.own();
        if (!own) return std::unexpected(own.error());
        if (*own) {
            std::string address = TRY(check_agent_browser_address(**own));
            return AgentBrowserChoice{std::move(address), std::move(note), false};
        }
        // The saved browser is silent and the own one isn't running: the agent gets no address,
        // only the note and the offer to start one. The environment is not tried, because a saved
        // address takes its place.
        if (was_saved) return AgentBrowserChoice{std::nullopt, std::move(note), true};
    }
    // Reached only when nothing is saved and the own browser isn't running. It must pass the plain
    // loopback check, so it can't name the application's own address.
    if (environment) {
        std::string address = TRY(check_devtools_address(*environment));
        return AgentBrowserChoice{std::move(address), std::nullopt, false};
    }
    return AgentBrowserChoice{std::nullopt, std::nullopt, allowed};
}

void mark_agent_browser_unconfirmed(const fs::path& dir, std::string_view address, const DataKeySource& key) {
    const auto& file = local_vault::kAgentBrowserUnconfirmedVault;
    bool marked = false;
    if (const auto data_key = key(); data_key && *data_key)
        marked = write_agent_browser_address(dir / file.name, file.context, (**data_key).view(), address)
                     .has_value();
    // A mark that can't be written doesn't stop the choice; it only leaves a line on standard
    // error, and the next call probes the address again.
    if (!marked) (void)sys::write_all(STDERR_FILENO, browser_texts::not_marked);
}

Result<Json> agent_browser_door_answer(platform::App& app) {
    const ViewSources sources = view_sources();
    Result<std::optional<std::string>> saved = std::unexpected(unreadable());
    if (sources.data_dir) saved = read_saved_agent_browser(*sources.data_dir, sources.key);
    const bool allowed = own_browser_allowed_in(sources.data_dir);
    const auto own = app.state<OwnBrowser>();
    // May be empty, but then saved is still the failure set above, and pick_agent_browser_address
    // returns before it calls a hook.
    const fs::path dir = sources.data_dir.value_or(fs::path());
    // The hooks capture locals by reference and must not be kept beyond the pick call below.
    AddressHooks hooks{
        .own = [&]() -> Result<std::optional<std::string>> {
            if (!own) return std::optional<std::string>();
            const auto running = own_browser_address(*own, dir);
            return running ? std::optional<std::string>(running->first) : std::nullopt;
        },
        .probe = [&](std::string_view address) { return own && own->launcher->probe_devtools(address); },
        .unconfirmed =
            [&](std::string_view address) { return is_agent_browser_unconfirmed(dir, address, sources.key); },
        .mark = [&](std::string_view address) { mark_agent_browser_unconfirmed(dir, address, sources.key); },
    };
    // No environment address is passed, so the answer rests on the saved address and the own
    // browser alone.
    const AgentBrowserChoice choice = TRY(pick_agent_browser_address(saved, allowed, hooks, std::nullopt));
    Json answer = Json::object();
    answer["address"] = choice.address ? Json(*choice.address) : Json(nullptr);
    if (choice.note) answer["note"] = *choice.note;
    if (choice.startable) answer["startable"] = true;
    return answer;
}

// ---- starting the own browser for an agent ---------------------------------------------------

namespace {

namespace at = agent_start_texts;

// 1 to 128 visible ASCII characters; spaces and control characters are refused.
bool printable_id(std::string_view text) {
    return !text.empty() && text.size() <= 128 &&
           std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool receipt_chars(std::string_view text) {
    return !text.empty() && text.size() <= 4096 && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_';
    });
}

Failure evidence_invalid(std::string_view reason) {
    return failure_with_message(at::code_evidence_invalid,
                                fmt::format(fmt::runtime(at::evidence_invalid), reason));
}

}  // namespace

// Reads a release either as an array of six values in the order of names or as an object with
// exactly those six members. Only the shape and types are checked here;
// start_own_browser_for_agent judges the contents.
std::optional<ssh_run::StartEvidence> read_released(const Json& evidence) {
    static constexpr std::string_view names[] = {"operation",   "item_id", "host",
                                                 "approval_id", "receipt", "released_at"};
    std::array<const Json*, 6> values{};
    if (evidence.is_array()) {
        if (evidence.size() != 6) return std::nullopt;
        for (std::size_t i = 0; i < 6; ++i) values[i] = &evidence[i];
    } else if (evidence.is_object()) {
        // A parsed object holds each member once; one with another member is not the record.
        if (evidence.size() != 6) return std::nullopt;
        // With the size already known to be six, finding all six names proves that no other member
        // is present.
        for (std::size_t i = 0; i < 6; ++i) {
            values[i] = member(evidence, names[i]);
            if (!values[i]) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 5; ++i)
        if (!values[i]->is_string()) return std::nullopt;
    // Refuses negative and fractional times, so the conversion to an unsigned 64-bit number below
    // loses nothing.
    if (!values[5]->is_number_unsigned()) return std::nullopt;
    return ssh_run::StartEvidence{values[0]->get<std::string>(), values[1]->get<std::string>(),
                                  values[2]->get<std::string>(), values[3]->get<std::string>(),
                                  values[4]->get<std::string>(), values[5]->get<std::uint64_t>()};
}

agent_channel::Activity make_agent_browser_activity(std::string_view host, std::uint64_t when,
                                                    std::string_view outcome, std::string_view reason) {
    // The host comes from the agent and goes into the activity log, so other characters are
    // dropped rather than replaced and the rest ends at 253 bytes: "exa mple.com/" is logged as
    // "example.com". If nothing is left, the entry has no host.
    std::string kept;
    for (const char c : host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
        if (plain && kept.size() < 253) kept += c;
    }
    agent_channel::Activity entry;
    entry.at = when;
    entry.outcome = std::string(outcome);
    entry.agent = "Tavlin Zuzid";
    entry.operation = "browser_sign_in";
    if (!kept.empty()) entry.host = std::move(kept);
    entry.reason = std::string(reason);
    return entry;
}

RedeemEnv RedeemEnv::real() {
    RedeemEnv env;
    env.server_origin = app_base::read_bridge_state().server_origin;
    // If no signer can be made, env.signer stays empty and redeem_agent_release refuses before it
    // sends anything.
    if (auto signer =
            device_key::device_signer(app_base::load_stored_or_default(), [] { return unix_now(); }))
        env.signer = std::make_shared<credentials::DeviceRequestSigner>(std::move(*signer));
    env.http = credentials::make_blocking_http();
    return env;
}

// Asks the server to redeem the receipt for this host. Success needs a 200 answer that says it was
// redeemed and repeats the same host; everything else is a failure, and the caller then starts
// nothing.
Result<void> redeem_agent_release(const ssh_run::StartEvidence& evidence, std::string_view host,
                                  const RedeemEnv& env) {
    if (!env.server_origin) return std::unexpected(did_not_start(std::string(at::not_connected)));
    std::string_view origin = *env.server_origin;
    while (origin.ends_with('/')) origin.remove_suffix(1);
    const std::string url = std::string(origin) + std::string(at::redeem_path);
    const Json body = {{"host", std::string(host)}, {"receipt", evidence.receipt}};
    // The signature is made over these bytes while post_json_large gets the body itself, so body
    // must not change between the two.
    const std::string bytes = credentials::json_bytes(body);
    std::optional<credentials::Pairs> headers;
    if (env.signer && !bytes.empty())
        headers = env.signer->sign_device_request("POST", url, byte_view(bytes));
    if (!headers) return std::unexpected(did_not_start(std::string(at::not_confirmed)));
    const credentials::HttpResult sent = env.http->post_json_large(url, body, std::nullopt, *headers, 15);
    if (!sent)
        return std::unexpected(failure_with_message(
            at::code_unreachable,
            fmt::format(fmt::runtime(at::unreachable), credentials::transport_word(sent.error()))));
    const std::optional<Json>& answer = sent->body;
    if (sent->status == 200 && answer && answer->is_object() && is_true(*answer, "redeemed")) {
        const std::string* said = text_member(*answer, "host");
        if (said && *said == host) return {};
    }
    std::string code(own_texts::code_did_not_start);
    std::string text = fmt::format(fmt::runtime(at::refused_status), sent->status);
    if (const Json* detail = answer ? member(*answer, "detail") : nullptr) {
        // The server's code replaces the default only if it is 1 to 64 characters of a to z and
        // underscore, since it is passed on as the failure's code and later recorded as the
        // reason.
        if (const std::string* given = text_member(*detail, "code");
            given && !given->empty() && given->size() <= 64 &&
            std::ranges::all_of(*given, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
            code = *given;
        if (const std::string* message = text_member(*detail, "message")) text = clean_text(*message, 400);
    }
    return std::unexpected(failure_with_message(code, text + std::string(at::did_not_start_tail)));
}

AgentStartEnv AgentStartEnv::real() {
    AgentStartEnv env;
    env.agent_tools_live = [] { return app_base::agent_tools_live(app_base::load_stored_or_default()); };
    env.now = [] { return unix_now(); };
    env.record = [](agent_channel::Activity entry) {
        return agent_channel::record_agent_use(std::move(entry));
    };
    // The redeem environment is built anew for each call, so a changed server origin or device key
    // counts from the next request on.
    env.redeem = [](const ssh_run::StartEvidence& evidence, std::string_view host) {
        return redeem_agent_release(evidence, host, RedeemEnv::real());
    };
    // Goes through own_browser_address, which clears away an ended browser first, so an address
    // given here belonged to a live child at that moment.
    env.running_address = [](platform::App& app) -> std::optional<std::string> {
        const auto own = app.state<OwnBrowser>();
        const auto dirs = agent_browser_profile_dir(app);
        if (!own || !dirs) return std::nullopt;
        auto running = own_browser_address(*own, dirs->data);
        return running ? std::optional<std::string>(std::move(running->first)) : std::nullopt;
    };
    env.start = start_or_find_own_browser;
    env.warn = [](std::string_view line) { (void)sys::write_all(STDERR_FILENO, line); };
    return env;
}

// Starts or finds the own browser for an agent that brings a release. The ask is recorded first,
// then the release is checked and redeemed, and only then is a browser looked up or started; the
// outcome is recorded last. Everything outside comes through env.
Result<std::string> start_own_browser_for_agent(platform::App& app, std::string_view host,
                                                const std::optional<Json>& evidence,
                                                const AgentStartEnv& env) {
    const bool live = env.agent_tools_live();
    // Read once, so both log entries carry the same time and the release is judged against the
    // moment of the ask.
    const std::uint64_t now = env.now();
    auto entry = [&](std::string_view outcome, std::string_view reason) {
        return make_agent_browser_activity(host, now, outcome, reason);
    };
    // A true result from record means the entry was not written. In that case nothing is started,
    // so no browser comes up for an agent without a trace in the log.
    if (env.record(entry(at::asked, at::reason))) {
        (void)app.emit(app_base::agent_tools_event, "null");
        return std::unexpected(did_not_start(std::string(at::not_recorded)));
    }

    // Stays "refused" unless the lambda below gets as far as a browser, so each early return is
    // recorded correctly without setting it.
    std::string_view outcome = at::refused;
    auto checked = [&]() -> Result<std::string> {
        if (!evidence || evidence->is_null())
            return std::unexpected(failure(at::code_evidence_missing, at::evidence_missing));
        const auto released = read_released(*evidence);
        if (!released) return std::unexpected(evidence_invalid(at::not_one));
        if (released->operation != "browser_sign_in") return std::unexpected(evidence_invalid(at::other_use));
        // The release must be for the very host of this ask; one given for another site doesn't
        // count, even if it is fresh.
        if (released->host != host) return std::unexpected(evidence_invalid(at::other_site));
        if (!printable_id(released->item_id) || !printable_id(released->approval_id))
            return std::unexpected(evidence_invalid(at::no_item_or_tap));
        if (!receipt_chars(released->receipt)) return std::unexpected(evidence_invalid(at::no_receipt));
        // Up to 120 seconds old is accepted, and up to 30 seconds ahead for clocks that differ.
        // With now at 1000, times from 880 to 1030 pass.
        if (released->released_at + 120 < now || released->released_at > now + 30)
            return std::unexpected(evidence_invalid(at::not_just_now));
        // Comes before the look for a running browser, so an agent needs a redeemed release even
        // when the browser is already up. The checks above cost no request and therefore go first.
        TRY(env.redeem(*released, host));
        if (auto running = env.running_address(app)) {
            outcome = at::running;
            return std::move(*running);
        }
        auto started = TRY(env.start(app, live));
        // Two asks that pass together: the later one finds the first one's browser.
        outcome = started.was_running ? at::running : at::started;
        return std::move(started.address);
    }();
    // On failure this is a view into checked, which lives until the function returns, so the entry
    // is made in time.
    const std::string_view reason = checked ? at::reason : std::string_view(checked.error().code);
    // The browser may already be running by now, so an outcome that can't be recorded gives only a
    // warning and the result still goes back to the agent.
    if (env.record(entry(outcome, reason))) env.warn(at::outcome_not_recorded);
    (void)app.emit(app_base::agent_tools_event, "null");
    return checked;
}

}  // namespace tavlin::browser
