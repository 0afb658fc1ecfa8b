#include "bridge/mcp_stdio.hpp"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "bridge/borrow.hpp"
#include "bridge/calls.hpp"
#include "bridge/handover.hpp"
#include "bridge/host.hpp"
#include "bridge/list_refresh.hpp"
#include "bridge/waiting_approvals.hpp"
#include "core/crypto.hpp"
#include "core/libcrypto.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "platform/key_store.hpp"

namespace tavlin::bridge {
namespace {

constexpr std::size_t read_chunk = 8 * 1024;

void note_to_stderr(std::string_view text) {
    std::string line(texts::note_prefix);
    line.append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
}

// Starts the request thread of a tools/list or tools/call; answers -32603 when it cannot start.
void start_request_thread(const std::shared_ptr<McpServerState>& state, Json message) {
    const Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
    begin_in_flight(*state);
    auto thread =
        start_thread("", 0, [state, message = std::move(message)] { serve_request(state, message); });
    if (!thread) {
        end_in_flight(*state);
        write_message(*state->writer, rpc_error(id, rpc_internal_error, texts::no_thread));
        return;
    }
    // Counted in the requests in flight; it holds the server state it answers through.
    thread->detach();
}

#ifdef TAVLIN_TEST_HOOKS
// With TAVLIN_TEST_BRIDGE_TICKS=1 a test drives the idle tick: the line
// {"jsonrpc":"2.0","method":"tavlin_test/idle_tick"} stands for one poll period of silence. The
// bridge's clock then runs that much ahead of the steady clock, so upkeep that waits for minutes of
// silence is tested in milliseconds.
class SkippingClock final : public Clock {
public:
    time_point now() const override { return SteadyClock::shared().now() + skipped(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                    const std::function<bool()>& pred) override {
        return SteadyClock::shared().wait_until(lock, cv, deadline - skipped(), pred);
    }
    void skip(duration d) { skipped_.fetch_add(d.count()); }

private:
    duration skipped() const { return duration(skipped_.load()); }
    std::atomic<duration::rep> skipped_{0};
};

SkippingClock* driven_ticks() {
    const char* flag = std::getenv("TAVLIN_TEST_BRIDGE_TICKS");
    if (flag == nullptr || std::string_view(flag) != "1") return nullptr;
    // Never destroyed: detached threads may read it during exit.
    static auto* clock = new SkippingClock;
    return clock;
}

bool is_driven_tick(std::string_view line) {
    const auto message = parse_json(trim_space(line));
    if (!message || !message->is_object()) return false;
    const auto method = message->find("method");
    return method != message->end() && *method == "tavlin_test/idle_tick";
}

// In a real period of silence the bridge's own threads (requests, calls, a list refresh) would have
// ended; a driven tick waits for them, ten seconds at most.
void await_own_threads(McpServerState& state) {
    const auto busy = [&state] {
        {
            std::lock_guard lock(state.running_mutex);
            if (state.running_calls != 0 || state.in_flight.load() != 0) return true;
        }
        std::lock_guard lock(state.refresh.mutex);
        return state.refresh.running;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (busy() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
#endif

bool is_initialize(const Json& message) {
    const Json* method = member(message, "method");
    return method && *method == "initialize";
}

// An agent asks for tools/list right after initialize, and the first listing would otherwise wait
// for the libraries it is the first to use: the hash library with its configuration and first
// digest (the held tools' fingerprints) and, while agent tools are on, what the key store's first
// read needs (the sign-in check reads the kept sign-in; for the Secret Service, the GLib module
// with GLib and libsecret, and the session with the service). They are made ready on a thread of
// their own once initialize is answered, so neither answer waits for the loader; no item is read
// and nothing is checked ahead, so the listing still reads the sign-in as it is then. With agent
// tools off the listing reads no key, so the key store is left alone.
// The thread is joined before the server ends, so that no load is cut off by the process's exit.
std::optional<NativeThread> start_loading_ahead(const std::shared_ptr<BridgeHost>& host) {
    auto thread = start_thread("tavlin-preload", 0, [host] {
        (void)libcrypto();
        if (host->agent_tools_are_on()) platform::make_default_key_store()->prepare();
        release_crypto_thread_state();
    });
    if (!thread) return std::nullopt;
    return std::move(*thread);
}

// While the agent is silent: announce again what the application did not acknowledge.
void idle_tick(McpServerState& state) {
    if (!state.announced.load()) announce_bridge(state);
}

// How long to wait for input: the poll period, or less when a tool-list refresh falls due sooner
// (never under a second, so a refresh that cannot start does not spin the loop).
std::chrono::milliseconds input_wait(McpServerState& state, std::chrono::milliseconds period) {
    const auto due = refresh_due_in(state);
    if (!due) return period;
    const auto until = std::max<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(*due),
                                                           std::chrono::seconds(1));
    return std::min(period, until);
}

// One look of the idle watcher; true when it let the lock go (or found it gone).
bool release_when_idle(McpServerState& state) {
    std::lock_guard lock(state.work_lock.mutex);
    if (state.work_lock.released || !state.work_lock.lock.valid()) return true;
    if (!bridge_is_idle(state)) return false;
    release_work_lock(state.work_lock.lock);
    state.work_lock.released = true;
    return true;
}

void shut_down(McpServerState& state) {
    {
        std::unique_lock lock(state.running_mutex);
        state.clock.wait_until(lock, state.running_changed, state.clock.now() + shutdown_wait,
                               [&state] { return state.running_calls == 0; });
    }
    {
        // What has not started by now never will: nobody is left to be answered.
        PendingCalls& calls = *state.pending_calls;
        auto lock = calls.lock();
        for (auto& [key, record] : calls.records)
            if (!record.finished && record.call.hooks.call_control)
                (void)record.call.hooks.call_control->stop();
    }
    withdraw_waiting_approvals(state, take_waiting_approvals(state), texts::reason_agent_ended, nullptr);
    state.host->tell_person(std::nullopt);
    state.host->announce_to_app({{"ended", true}});
    std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lines

LineReader::LineReader(int fd, std::size_t max_line, std::chrono::milliseconds period)
    : fd_(fd), max_line_(max_line), period_(period) {}

void LineReader::put_back(std::string bytes) {
    buffer_.insert(0, bytes);
    scanned_ = 0;
}

LineReader::Event LineReader::next() {
    return next(period_);
}

LineReader::Event LineReader::next(std::chrono::milliseconds period) {
    for (;;) {
        if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
            scanned_ = 0;
            if (dropping_ || end > max_line_) {
                buffer_.erase(0, end + 1);
                dropping_ = false;
                return {Event::Kind::too_long, {}};
            }
            Event line{Event::Kind::line, buffer_.substr(0, end + 1)};
            buffer_.erase(0, end + 1);
            return line;
        }
        scanned_ = buffer_.size();
        // No line feed yet: a line past the limit is dropped as it arrives, never kept whole.
        if (dropping_ || buffer_.size() > max_line_) {
            dropping_ = true;
            buffer_.clear();
            scanned_ = 0;
        }
        if (ended_) {
            if (dropping_) {
                dropping_ = false;
                return {Event::Kind::too_long, {}};
            }
            if (!buffer_.empty()) {
                scanned_ = 0;
                return {Event::Kind::line, std::exchange(buffer_, {})};
            }
            return {Event::Kind::end, {}};
        }

        pollfd watched{fd_, POLLIN, 0};
        const auto ready = sys::poll({&watched, 1}, static_cast<int>(period.count()));
        if (!ready) return {Event::Kind::failed, {}};
        if (*ready == 0) {
            // "idle" or "interrupted": the idle work runs only between lines.
            if (buffer_.empty() && !dropping_) return {Event::Kind::idle, {}};
            continue;
        }

        const std::size_t before = buffer_.size();
        buffer_.resize(before + read_chunk);
        const auto n = sys::read(fd_, {buffer_.data() + before, read_chunk});
        buffer_.resize(before + n.value_or(0));
        if (!n) return {Event::Kind::failed, {}};
        if (*n == 0) ended_ = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Idle work

// No request or worker thread, no sign-in under way, and nothing pending or kept in the registry.
bool bridge_is_idle(const McpServerState& state) {
    {
        std::lock_guard lock(const_cast<McpServerState&>(state).running_mutex);
        if (state.running_calls != 0) return false;
    }
    return state.in_flight.load() == 0 && !state.sign_in_running.load() && pending_calls_idle(state);
}

Result<void> start_idle_watcher(std::shared_ptr<McpServerState> state) {
    auto thread = start_thread("tavlin-idle-watch", 0, [state = std::move(state)] {
        while (!release_when_idle(*state)) state->clock.sleep_for(std::chrono::seconds(1));
    });
    if (!thread) return std::unexpected(thread.error());
    // Counted in the requests in flight; it holds the server state it answers through.
    thread->detach();
    return {};
}

// ---------------------------------------------------------------------------------------------
// The mode

std::optional<HeldTools> parse_held_tools(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    HeldTools held;
    for (const auto& [name, fingerprint] : parsed->items())
        if (fingerprint.is_string()) held[name] = fingerprint.get<std::string>();
    return held;
}

void serve_mcp_stdio(std::shared_ptr<BridgeContext> context, bool agent_tools_live) {
    serve_mcp_stdio(std::move(context), agent_tools_live, StdioOptions{});
}

void serve_mcp_stdio(std::shared_ptr<BridgeContext> context, bool agent_tools_live, StdioOptions options) {
    const auto note = options.note ? options.note : note_to_stderr;

    // The server still runs with agent tools off; the host checks the switch on every call.
    if (!agent_tools_live) note(texts::tools_off_note);

    // The host, the writer, and the progress hook that writes through the writer.
    std::shared_ptr<BridgeHost> host = options.host ? options.host : std::make_shared<StdioHost>(context);
    auto writer = std::make_shared<McpWriter>(std::move(options.output));
    host->set_shared_once(std::make_shared<const ProgressHook>(
        [writer](std::string_view text) { send_progress_notice(*writer, text); }));

    // The shared state.
#ifdef TAVLIN_TEST_HOOKS
    SkippingClock* const ticks = options.clock ? nullptr : driven_ticks();
    if (ticks) options.clock = ticks;
#endif
    Clock& clock = options.clock ? *options.clock : SteadyClock::shared();
    auto state = std::make_shared<McpServerState>(TAVLIN_VERSION, host, writer, clock);
    if (options.note) state->note = options.note;
    // A sign-in the application runs for this bridge ends on a thread of its own, which then
    // settles the tool list; the state is held weakly, so the hook does not keep it alive.
    state->sign_in_notifier =
        [weak = std::weak_ptr<McpServerState>(state)](std::shared_ptr<PendingSignIn> pending) {
            auto held = weak.lock();
            if (!held) return Result<void>();
            return start_sign_in_notifier(held, [pending] { return pending->finish(); });
        };

    // The executable to watch for an update, as it is now.
    const std::optional<HandoverWatcher> watcher = options.executable
                                                       ? HandoverWatcher::of_path(*options.executable)
                                                       : HandoverWatcher::of_running_executable();
    const HandoverWatcher* watching = watcher ? &*watcher : nullptr;

    // What an earlier bridge handed over. The variables leave the environment before any
    // thread starts, so no child of ours inherits them.
    const TakenOver taken = take_handover_variables();
    take_over_bridge(*state, taken);

    // The input loop; what was handed over is read first.
    LineReader reader(options.input_fd, options.max_line, options.poll_period);
    if (taken.pending) reader.put_back(*taken.pending);
    bool loading_ahead = false;
    std::optional<NativeThread> loader;
    for (;;) {
        LineReader::Event event = reader.next(input_wait(*state, options.poll_period));
        using Kind = LineReader::Event::Kind;
#ifdef TAVLIN_TEST_HOOKS
        if (ticks && event.kind == Kind::line && is_driven_tick(event.bytes)) {
            await_own_threads(*state);
            ticks->skip(options.poll_period);
            event.kind = Kind::idle;
        }
#endif
        if (event.kind == Kind::end || event.kind == Kind::failed) break;
        if (event.kind == Kind::idle) {
            idle_tick(*state);
            periodic_check(state);
            if (handover_due(*state, watching)) hand_over_bridge(*state, watching, {}, {});
            continue;
        }
        if (event.kind == Kind::too_long) {
            note(texts::line_too_long_note);
            write_message(*writer, rpc_error(nullptr, rpc_parse_error, texts::parse_error));
            continue;
        }
        // A line that is not UTF-8 cannot be JSON: it is answered as any other unreadable line,
        // and the calls after it are still served.
        if (!utf8_valid(event.bytes)) {
            write_message(*writer, rpc_error(nullptr, rpc_parse_error, texts::parse_error));
            continue;
        }
        const std::string_view text = trim_space(event.bytes);
        if (text.empty()) continue;
        if (handover_due(*state, watching))
            hand_over_bridge(*state, watching, event.bytes, reader.buffered());

        auto message = parse_json(text);
        if (!message) {
            write_message(*writer, rpc_error(nullptr, rpc_parse_error, texts::parse_error));
        } else if (needs_request_thread(*message)) {
            start_request_thread(state, std::move(*message));
        } else if (auto answer = dispatch_rpc(*state, *message)) {
            write_message(*writer, *answer);
            if (!loading_ahead && is_initialize(*message) && answer->contains("result")) {
                loading_ahead = true;
                loader = start_loading_ahead(host);
            }
        }
        if (periodic_check_due(*state)) periodic_check(state);
    }

    if (loader) loader->join();
    shut_down(*state);
}

}  // namespace tavlin::bridge
