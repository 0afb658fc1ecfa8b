// The key store over the Secret Service D-Bus API (libsecret).
//
// libsecret's simple lookup answers NULL both for a missing item and for one in a locked
// collection. Telling them apart matters: a caller that hears "not found" for the data key would
// make a new one and strand every sealed file. So items are searched by path, which answers the
// locked and the unlocked matches separately, and an empty answer is trusted only while the
// default collection, where our items are stored, is unlocked.
//
// A locked collection (common after an automatic login, which leaves the login keyring locked) is
// asked to be unlocked, and the operation is made once more; the person answers the desktop's own
// prompt, and declining it leaves the operation failing as locked.
//
// Every call may wait: on the person (the desktop's password dialogs), or on a service that hangs
// or ends while a dialog is up, after which libsecret would wait for the dialog's answer for ever.
// So each operation runs under a watch that cancels it when its time limit passes or when the
// service's owner on the bus goes away, and the operation then fails saying which. Once a wait
// ran out, the operations that follow fail at once with the same words while the same service
// owns the name: queued one behind the other, each would otherwise wait its whole limit again.
//
// The link to the service (its proxy and open session) is kept between operations while the same
// service owns the name, and can be made ahead, before the first operation needs it; only the
// operations that carry a secret wait for the session.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/failure.hpp"
#include "platform/glib/dbus_connect.hpp"
#include "platform/glib/glib_parts.hpp"
#include "platform/key_store.hpp"
#include "tavlin_config.hpp"

namespace tavlin::platform {
namespace {

namespace texts {
constexpr std::string_view locked = "the keyring is locked";
constexpr std::string_view locked_named = "the keyring \"{}\" is locked";
constexpr std::string_view bad_name = "the key's service and account must be text without NUL characters";
constexpr std::string_view no_secret = "the keyring gave no secret for the item";
constexpr std::string_view not_stored = "the keyring did not store the item";
constexpr std::string_view not_removed = "the keyring did not remove the item";
constexpr std::string_view too_late = "the keyring did not answer within {} seconds";
constexpr std::string_view went_away = "the keyring went away while it was being asked";
}  // namespace texts

// ---- the watch over every wait --------------------------------------------------------------------

// Long enough for a person to choose a keyring's password in the desktop's dialog.
constexpr std::chrono::milliseconds default_wait_limit{120'000};
constexpr std::chrono::milliseconds watch_beat{500};
constexpr const char* service_name = "org.freedesktop.secrets";

std::chrono::milliseconds wait_limit() {
#ifdef TAVLIN_TEST_HOOKS
    if (const char* ms = std::getenv("TAVLIN_TEST_KEYRING_LIMIT_MS"); ms != nullptr && *ms != '\0')
        return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
    return default_wait_limit;
}

enum class CutShort { no, late, gone };

// One operation on the service, run on a thread of its own.
struct Wait {
    Wait() = default;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() { g_object_unref(cancellable); }

    GCancellable* cancellable = g_cancellable_new();
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + wait_limit();
    CutShort cut = CutShort::no;  // under the watch's lock
    bool done = false;            // under the watch's lock
    // Under the watch's lock: whether the watch has looked who owns the service since the wait
    // began, and the first owner it saw meanwhile (none while the bus is still starting it).
    bool looked = false;
    std::optional<std::string> owner;
};

// One thread for all waits: it cuts short those past their deadline and, while any waits, asks
// the bus every beat who owns the service; once a wait has seen an owner, that owner's change or
// loss cuts it short. A new wait is looked at before its operation makes its first call, so a
// service that answers and ends between two beats is seen to have gone. A cut cancels the operation's calls
// and frees its caller at once: libsecret does not always end a prompt's wait when it is
// cancelled, and the caller must not wait for it to.
class Watch {
public:
    static Watch& shared() {
        // Never destroyed: an operation on a worker may outlive the exit handlers.
        static auto* watch = new Watch();
        return *watch;
    }

    void add(Wait& wait) {
        std::lock_guard lock(mutex_);
        waits_.insert(&wait);
        if (!started_) {
            // Without a thread for the watch the operations still run, bounded by nothing more
            // than libsecret's own time limits.
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
            }
        }
        changed_.notify_all();
    }
    // Until the watch has looked who owns the service for this wait; a bus too slow to say within
    // two beats leaves the wait to the looks that follow.
    void first_look(Wait& wait) {
        std::unique_lock lock(mutex_);
        if (!started_) return;
        ended_.wait_for(lock, 2 * watch_beat, [&] { return wait.looked || wait.cut != CutShort::no; });
    }
    // Whether the service that owns the name now is the one that let an earlier wait run out: a
    // service that does not answer one call does not answer the next, so the wait fails at once
    // rather than waiting the whole limit again. A new owner (another service, or the service
    // started again) is asked afresh. A wait the watch has not looked at yet is asked, too.
    bool stalled(const Wait& wait) {
        std::lock_guard lock(mutex_);
        if (!stalled_owner_ || !wait.looked) return false;
        if (wait.owner == stalled_owner_) return true;
        stalled_owner_.reset();
        return false;
    }
    // Whether the service that let a wait run out still owns the name, for an operation that
    // waited for another one and was about to ask the same service.
    bool stalled(const std::optional<std::string>& owner) {
        std::lock_guard lock(mutex_);
        return owner && stalled_owner_ == owner;
    }
    // The owner the watch saw when it first looked for this wait; none when it saw none, or has
    // not looked yet.
    std::optional<std::string> owner(const Wait& wait) {
        std::lock_guard lock(mutex_);
        return wait.owner;
    }
    // The operation's thread is done with it.
    void finish(Wait& wait) {
        std::lock_guard lock(mutex_);
        waits_.erase(&wait);
        wait.done = true;
        ended_.notify_all();
    }
    // Until the operation is done or cut short; whether it was cut short, and why.
    CutShort wait(Wait& wait) {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return wait.done || wait.cut != CutShort::no; });
        // A cut operation's calls answer "cancelled" at once, which says less than the cut.
        return wait.cut;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !waits_.empty(); });
            changed_.wait_for(lock, watch_beat, [&] { return unlooked(); });
            if (waits_.empty()) continue;
            const auto now = std::chrono::steady_clock::now();
            for (Wait* wait : waits_) {
                if (wait->cut != CutShort::no || now < wait->deadline) continue;
                cut(*wait, CutShort::late);
                if (wait->owner) stalled_owner_ = wait->owner;
            }
            lock.unlock();
            auto current = current_owner();
            lock.lock();
            for (Wait* wait : waits_) {
                wait->looked = true;
                if (!wait->owner)
                    wait->owner = current;
                else if (current != wait->owner && wait->cut == CutShort::no)
                    cut(*wait, CutShort::gone);
            }
            ended_.notify_all();
        }
    }

    bool unlooked() const {
        for (const Wait* wait : waits_)
            if (!wait->looked) return true;
        return false;
    }

    void cut(Wait& wait, CutShort why) {
        wait.cut = why;
        g_cancellable_cancel(wait.cancellable);
        ended_.notify_all();
    }

    // The unique name that owns the service now; none while nobody does (or the bus is gone).
    std::optional<std::string> current_owner() {
        if (!bus_) {
            auto bus = connect_bus(std::nullopt, G_BUS_TYPE_SESSION);
            if (!bus) return std::nullopt;
            bus_ = std::move(*bus);
        }
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", service_name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(watch_beat.count()), nullptr, &error);
        if (reply == nullptr) {
            if (g_dbus_connection_is_closed(bus_.get())) bus_.reset();
            return std::nullopt;
        }
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        return std::string(owner);
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // a wait was added
    std::condition_variable ended_;    // a wait was done or cut short
    std::set<Wait*> waits_;
    // The owner of the service when a wait last ran out, until another owns it.
    std::optional<std::string> stalled_owner_;
    bool started_ = false;
    DbusConnection bus_;  // only the watch's thread touches it
};

KeyStoreError cut_short(CutShort why) {
    if (why == CutShort::gone)
        return KeyStoreError{std::string(texts::went_away), KeyStoreTrouble::no_answer};
    return KeyStoreError{fmt::format(fmt::runtime(texts::too_late),
                                     std::chrono::duration_cast<std::chrono::seconds>(wait_limit()).count()),
                         KeyStoreTrouble::no_answer};
}

// What an operation is given: the cancellable the watch cuts it short with, and the owner of the
// service the watch saw when the operation began.
struct Asked {
    GCancellable* cancellable;
    std::optional<std::string> owner;
};

// Runs `work` (which owns everything it uses) on a thread of its own under the watch, and answers
// its result, or why the watch cut it short. A cut operation's thread ends when libsecret lets go.
template <class T>
KeyStoreResult<T> watched(std::function<KeyStoreResult<T>(const Asked&)> work) {
    struct Run {
        Wait wait;
        Asked asked;
        std::function<KeyStoreResult<T>(const Asked&)> work;
        std::optional<KeyStoreResult<T>> result;  // written before the wait is finished
    };
    auto run = std::make_shared<Run>();
    run->work = std::move(work);
    Watch& watch = Watch::shared();
    watch.add(run->wait);
    watch.first_look(run->wait);
    if (watch.stalled(run->wait)) {
        watch.finish(run->wait);
        return std::unexpected(cut_short(CutShort::late));
    }
    run->asked = Asked{run->wait.cancellable, watch.owner(run->wait)};
    try {
        std::thread([run, &watch] {
            run->result = run->work(run->asked);
            run->work = nullptr;  // what the work held goes now, a secret among it
            watch.finish(run->wait);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, and only the cancellation bounds it.
        run->result = run->work(run->asked);
        watch.finish(run->wait);
    }
    const CutShort why = watch.wait(run->wait);
    if (why != CutShort::no) return std::unexpected(cut_short(why));
    return std::move(*run->result);
}

// Item bytes are handed over as they are; the content type marks them as not being text.
constexpr const char* content_type = "application/octet-stream";

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServiceRef = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesRef = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

// What kind of trouble a bus error is: no service to answer, or one that stopped answering.
KeyStoreTrouble trouble_of(const GError* error) {
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))
        return KeyStoreTrouble::unreachable;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
        return KeyStoreTrouble::no_answer;
    return KeyStoreTrouble::refused;
}

KeyStoreError error_from(GError* error, std::string_view fallback) {
    if (error == nullptr) return KeyStoreError{std::string(fallback)};
    g_dbus_error_strip_remote_error(error);
    return KeyStoreError{error->message, trouble_of(error)};
}

// Matching ignores the schema name, so an item with the same service and account is the same
// item whichever program wrote it, as with a keychain's generic passwords.
const SecretSchema* item_schema() {
    // Never destroyed: a key-store call on a worker may outlive the exit handlers.
    static const auto* name = new std::string(std::string(config::bundle_id) + ".KeyStore");
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = name->c_str();
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

KeyStoreResult<AttributesRef> item_attributes(std::string_view service, std::string_view account) {
    // D-Bus strings are UTF-8 without NUL; anything else would be cut short or refused by GLib.
    for (std::string_view name : {service, account}) {
        if (!g_utf8_validate_len(name.data(), name.size(), nullptr)) {
            return std::unexpected(KeyStoreError{std::string(texts::bad_name)});
        }
    }
    AttributesRef attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free),
                             &g_hash_table_unref);
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
    return attributes;
}

// ---- the link to the service, kept between operations ------------------------------------------

void open_session_beside();

// The service's proxy, and its session once that is open. Making them costs more than most
// operations: the proxy's set-up on the bus and the session's key exchange, several round trips.
// So the first operation's link is kept for the ones after, while the service that owns the name
// is the one it was made with: an operation that began under another owner (the service was
// started again, or another took the name), or under none, makes a new link. An operation that
// found the service unreachable or not answering lets its link go. libsecret's own shared proxy
// would not do: it follows the service's owner only through signals, which no main loop delivers
// in the command modes, so it would go on calling a service that has gone.
//
// Only a secret's bytes travel through the session; searching, checking a collection's lock and
// deleting need none. So a new link's session is opened on a thread of its own, beside the
// operation that made the link, and only an operation that reads or stores a secret waits for it.
class Link {
public:
    static Link& shared() {
        // Never destroyed: an operation on a worker may outlive the exit handlers.
        static auto* link = new Link();
        return *link;
    }

    KeyStoreResult<ServiceRef> get(const Asked& asked) {
        // One link is made at a time: an operation that waited for another's takes what it made.
        std::lock_guard making(making_);
        {
            std::lock_guard lock(mutex_);
            if (service_ && asked.owner && asked.owner == owner_ &&
                !g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()))))
                return ServiceRef(SECRET_SERVICE(g_object_ref(service_.get())));
        }
        // The link this one waited for ran out of time: the same service will not answer this one.
        if (Watch::shared().stalled(asked.owner)) return std::unexpected(cut_short(CutShort::late));
        g_autoptr(GError) error = nullptr;
        SecretService* made = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                                       asked.cancellable, &error);
        if (made == nullptr) return std::unexpected(unreachable(error));
        g_autofree gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(made));
        {
            std::lock_guard lock(mutex_);
            service_.reset(SECRET_SERVICE(g_object_ref(made)));
            owner_ = owner == nullptr ? std::nullopt : std::optional<std::string>(owner);
        }
        open_session_beside();
        return ServiceRef(made);
    }

    // Opens the session of this link's service, unless it is open: one at a time, so that the
    // session opened beside and an operation that needs it do not open two.
    KeyStoreResult<void> session(SecretService* service, GCancellable* cancellable) {
        std::lock_guard opening(opening_);
        if (secret_service_get_session_algorithms(service) != nullptr) return {};
        g_autoptr(GError) error = nullptr;
        if (!secret_service_ensure_session_sync(service, cancellable, &error))
            return std::unexpected(unreachable(error));
        return {};
    }

    // Lets the link go, if it is still this one.
    void drop(SecretService* which) {
        std::lock_guard lock(mutex_);
        if (service_.get() != which) return;
        service_.reset();
        owner_.reset();
    }

private:
    static KeyStoreError unreachable(GError* error) {
        auto reason = error_from(error, "no answer");
        return KeyStoreError{std::string(secret_service_unavailable) + reason.text,
                             KeyStoreTrouble::unreachable};
    }

    std::mutex making_;
    std::mutex opening_;
    std::mutex mutex_;  // the fields below
    ServiceRef service_;
    std::optional<std::string> owner_;  // the unique name that owned the service when it was made
};

// Runs `operation` on the kept link to the service; a service that could not be reached or did not
// answer leaves no link behind for the operations that follow.
template <class F>
auto on_link(const Asked& asked, F&& operation) -> std::invoke_result_t<F&, SecretService*> {
    auto service = TRY(Link::shared().get(asked));
    auto result = operation(service.get());
    if (!result && (result.error().trouble == KeyStoreTrouble::unreachable ||
                    result.error().trouble == KeyStoreTrouble::no_answer))
        Link::shared().drop(service.get());
    return result;
}

// Opens the kept link's session on a thread of its own, under the watch as any operation is.
void open_session_beside() {
    try {
        std::thread([] {
            (void)watched<void>([](const Asked& asked) -> KeyStoreResult<void> {
                return on_link(asked, [&](SecretService* service) -> KeyStoreResult<void> {
                    return Link::shared().session(service, asked.cancellable);
                });
            });
        }).detach();
    } catch (const std::system_error&) {
        // The first operation that needs the session opens it.
    }
}

// What stopped an attempt: the error to answer and, when it was a locked collection, that
// collection's path, so that it can be unlocked and the attempt made once more.
struct Stop {
    KeyStoreError error;
    std::string locked_collection{};
};

template <class T>
using Attempt = std::expected<T, Stop>;

std::unexpected<Stop> stop(KeyStoreError error) {
    return std::unexpected(Stop{std::move(error)});
}

// One property of the collection at this path, read from the service itself. A collection
// object of libsecret would not do: the service hands back an instance it still caches, whose
// properties follow the service only through signals, and no main loop delivers those in the
// command modes (nor on the short-lived context the unlock wait runs), so it can go on reading
// "locked" after the person unlocked the keyring.
GVariant* collection_property(SecretService* service, const char* collection_path, const char* name,
                              GCancellable* cancellable, GError** error) {
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
        collection_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// Stops when the collection at this path is locked.
Attempt<void> refuse_locked(SecretService* service, const char* collection_path, GCancellable* cancellable) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) locked_value =
        collection_property(service, collection_path, "Locked", cancellable, &error);
    if (locked_value == nullptr) return stop(error_from(error, texts::locked));
    if (!g_variant_is_of_type(locked_value, G_VARIANT_TYPE_BOOLEAN))
        return stop(KeyStoreError{std::string(texts::locked)});
    if (!g_variant_get_boolean(locked_value)) return {};
    g_autoptr(GVariant) label_value =
        collection_property(service, collection_path, "Label", cancellable, nullptr);
    const char* label = label_value != nullptr && g_variant_is_of_type(label_value, G_VARIANT_TYPE_STRING)
                            ? g_variant_get_string(label_value, nullptr)
                            : nullptr;
    KeyStoreError locked{label == nullptr || *label == '\0'
                             ? std::string(texts::locked)
                             : fmt::format(fmt::runtime(texts::locked_named), label),
                         KeyStoreTrouble::locked};
    return std::unexpected(Stop{std::move(locked), collection_path});
}

// Stops when the default collection is locked. Where there is none yet, storing creates it.
Attempt<void> refuse_locked_default(SecretService* service, GCancellable* cancellable) {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* path =
        secret_service_read_alias_dbus_path_sync(service, SECRET_COLLECTION_DEFAULT, cancellable, &error);
    if (error != nullptr) return stop(error_from(error, texts::locked));
    if (path == nullptr) return {};
    return refuse_locked(service, path, cancellable);
}

// Whether the default collection is unlocked, asked at its alias path alongside the search, so
// that a search that finds nothing is not followed by two more round trips (reading the alias,
// then the collection's lock) before it can be trusted. Only "unlocked" is taken from it: a
// locked collection, a service without alias paths or any other answer leaves it to
// refuse_locked_default, which finds the collection's own path and name to unlock and tell.
class DefaultUnlockedAsked {
public:
    DefaultUnlockedAsked(SecretService* service, GCancellable* cancellable) : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        g_dbus_connection_call(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
            "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<DefaultUnlockedAsked*>(data);
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply != nullptr) {
                    g_autoptr(GVariant) value = nullptr;
                    g_variant_get(reply, "(v)", &value);
                    self->unlocked_ =
                        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
                }
                self->answered_ = true;
            },
            this);
    }
    DefaultUnlockedAsked(const DefaultUnlockedAsked&) = delete;
    DefaultUnlockedAsked& operator=(const DefaultUnlockedAsked&) = delete;
    // The answer always comes, a cancelled call's too, and must have come before the context goes.
    ~DefaultUnlockedAsked() {
        wait();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool unlocked() {
        wait();
        return unlocked_;
    }

private:
    void wait() {
        while (!answered_) g_main_context_iteration(context_, TRUE);
    }

    GMainContext* context_;
    bool answered_ = false;
    bool unlocked_ = false;
};

// The paths of the matching items, all usable now. An item that matches in a locked collection,
// or no match while the default collection is locked, stops the attempt: the item may well be
// there.
Attempt<std::vector<std::string>> usable_items(SecretService* service, GHashTable* attributes,
                                               GCancellable* cancellable) {
    DefaultUnlockedAsked default_unlocked(service, cancellable);
    g_autoptr(GError) error = nullptr;
    g_auto(GStrv) unlocked = nullptr;
    g_auto(GStrv) locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service, item_schema(), attributes, cancellable, &unlocked,
                                                   &locked, &error)) {
        return stop(error_from(error, texts::locked));
    }
    if (locked != nullptr && locked[0] != nullptr) {
        // An item's object lives under its collection's.
        g_autofree gchar* collection_path = g_path_get_dirname(locked[0]);
        auto refused = refuse_locked(service, collection_path, cancellable);
        if (refused)
            return std::unexpected(
                Stop{KeyStoreError{std::string(texts::locked), KeyStoreTrouble::locked}, collection_path});
        return std::unexpected(std::move(refused.error()));
    }
    std::vector<std::string> paths;
    for (auto it = unlocked; it != nullptr && *it != nullptr; ++it) paths.emplace_back(*it);
    if (paths.empty() && !default_unlocked.unlocked()) TRY(refuse_locked_default(service, cancellable));
    return paths;
}

// Asks the Secret Service to unlock the collection. The service shows the desktop's own prompt
// (gnome-keyring's asks for the keyring's password) and this waits for the person's answer. True
// when the collection is unlocked now; a dismissed prompt or a failure is false.
//
// The wait runs a main context of our own, drained before it is dropped: the prompt's objects are
// released through callbacks queued on it, which a context dropped at once would never run.
bool unlock(SecretService* service, const std::string& collection_path, GCancellable* cancellable) {
    struct Wait {
        GMainLoop* loop;
        GAsyncResult* result = nullptr;
    };
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Wait wait{g_main_loop_new(context, FALSE)};
    const gchar* paths[] = {collection_path.c_str(), nullptr};
    secret_service_unlock_dbus_paths(
        service, paths, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* wait = static_cast<Wait*>(data);
            wait->result = G_ASYNC_RESULT(g_object_ref(result));
            g_main_loop_quit(wait->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);
    g_autoptr(GError) error = nullptr;
    g_auto(GStrv) unlocked = nullptr;
    const gint count = secret_service_unlock_dbus_paths_finish(service, wait.result, &unlocked, &error);
    g_object_unref(wait.result);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(wait.loop);
    g_main_context_unref(context);
    return error == nullptr && count > 0;
}

// Makes the attempt; when a locked collection stopped it, asks for that collection to be unlocked
// and, once it is, makes the attempt once more. Declined, the answer is the locked error: the
// caller must never read that as "not found" (and make a new data key).
template <class F>
auto unlocking(SecretService* service, GCancellable* cancellable, F&& attempt)
    -> KeyStoreResult<typename std::invoke_result_t<F&>::value_type> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto answer = [](auto made) -> KeyStoreResult<T> {
        if (!made) return std::unexpected(std::move(made.error().error));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*made);
        }
    };
    auto first = attempt();
    if (first || first.error().locked_collection.empty() ||
        !unlock(service, first.error().locked_collection, cancellable))
        return answer(std::move(first));
    return answer(attempt());
}

}  // namespace

namespace glib {

KeyRead key_read(std::string_view service_name, std::string_view account) {
    auto shared_attributes = std::make_shared<AttributesRef>(TRY(item_attributes(service_name, account)));
    return watched<std::optional<Bytes>>([attributes =
                                              std::move(shared_attributes)](const Asked& asked) -> KeyRead {
        GCancellable* cancellable = asked.cancellable;
        return on_link(asked, [&](SecretService* service) -> KeyRead {
            return unlocking(service, cancellable, [&]() -> Attempt<std::optional<Bytes>> {
                auto paths = TRY(usable_items(service, attributes->get(), cancellable));
                if (paths.empty()) return std::optional<Bytes>{};
                if (auto opened = Link::shared().session(service, cancellable); !opened)
                    return stop(std::move(opened.error()));
                g_autoptr(GError) error = nullptr;
                g_autoptr(SecretValue) value = secret_service_get_secret_for_dbus_path_sync(
                    service, paths.front().c_str(), cancellable, &error);
                if (value == nullptr) return stop(error_from(error, texts::no_secret));
                gsize length = 0;
                const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
                return std::optional<Bytes>{Bytes(data, data + length)};
            });
        });
    });
}

KeyStoreResult<void> key_store(std::string_view service_name, std::string_view account, ByteView bytes) {
    auto shared_attributes = std::make_shared<AttributesRef>(TRY(item_attributes(service_name, account)));
    // The value is made here, in libsecret's own memory for secrets, so the work holds no copy of
    // its own; the label names no secret.
    auto value = std::shared_ptr<SecretValue>(
        secret_value_new(bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data()),
                         static_cast<gssize>(bytes.size()), content_type),
        &secret_value_unref);
    return watched<void>(
        [attributes = std::move(shared_attributes), value = std::move(value),
         label = fmt::format("{} ({})", service_name, account)](const Asked& asked) -> KeyStoreResult<void> {
            GCancellable* cancellable = asked.cancellable;
            return on_link(asked, [&](SecretService* service) -> KeyStoreResult<void> {
                return unlocking(service, cancellable, [&]() -> Attempt<void> {
                    TRY(refuse_locked_default(service, cancellable));
                    if (auto opened = Link::shared().session(service, cancellable); !opened)
                        return stop(std::move(opened.error()));
                    g_autoptr(GError) error = nullptr;
                    // Replaces an item of the same attributes in the collection; a dismissed prompt
                    // (when the service asks to create the default keyring) answers false without an
                    // error.
                    if (!secret_service_store_sync(service, item_schema(), attributes->get(),
                                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                   cancellable, &error)) {
                        return stop(error_from(error, texts::not_stored));
                    }
                    return {};
                });
            });
        });
}

KeyStoreResult<void> key_remove(std::string_view service_name, std::string_view account) {
    auto shared_attributes = std::make_shared<AttributesRef>(TRY(item_attributes(service_name, account)));
    return watched<void>(
        [attributes = std::move(shared_attributes)](const Asked& asked) -> KeyStoreResult<void> {
            GCancellable* cancellable = asked.cancellable;
            return on_link(asked, [&](SecretService* service) -> KeyStoreResult<void> {
                return unlocking(service, cancellable, [&]() -> Attempt<void> {
                    auto paths = TRY(usable_items(service, attributes->get(), cancellable));
                    for (const auto& path : paths) {
                        g_autoptr(GError) error = nullptr;
                        if (!secret_service_delete_item_dbus_path_sync(service, path.c_str(), cancellable,
                                                                       &error)) {
                            return stop(error_from(error, texts::not_removed));
                        }
                    }
                    return {};
                });
            });
        });
}

void key_prepare() {
    // On a thread of its own: the caller does not wait for a service that is slow to answer, and
    // an operation that comes meanwhile waits for this link rather than making one of its own. The
    // link's session follows beside it.
    try {
        std::thread([] {
            (void)watched<void>([](const Asked& asked) -> KeyStoreResult<void> {
                return on_link(asked, [](SecretService*) -> KeyStoreResult<void> { return {}; });
            });
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace glib
}  // namespace tavlin::platform
