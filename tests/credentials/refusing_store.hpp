// The memory token store with a switch that makes every replace fail, as a locked keyring does.
#pragma once

#include "credentials/token_store.hpp"

namespace tavlin::credentials::testing {

// Passes its calls on to a memory store, except that both replace calls fail with
// keychain_unavailable while `refuse` is set. A refused replace returns before it reaches `inner`,
// so the kept sign-in and the endings stay as they were. Reads and the remaining writes go through
// either way.
class RefusingStore final : public TokenStore {
public:
    Result<KeptSignIn> read(std::string_view origin) override { return inner.read(origin); }
    Result<bool> replace_if(std::string_view origin, const KeptSignIn& expected,
                            const KeptSignIn& next) override {
        if (refuse) return std::unexpected(failure("keychain_unavailable", "the collection is locked"));
        return inner.replace_if(origin, expected, next);
    }
    Result<bool> replace_if_and_end(std::string_view origin, const KeptSignIn& expected,
                                    const KeptSignIn& next, const Ending& ending) override {
        if (refuse) return std::unexpected(failure("keychain_unavailable", "the collection is locked"));
        return inner.replace_if_and_end(origin, expected, next, ending);
    }
    Result<std::vector<Ending>> endings(std::string_view origin) override { return inner.endings(origin); }
    Result<void> forget_ending(std::string_view origin, const Ending& ending) override {
        return inner.forget_ending(origin, ending);
    }
    Result<std::optional<std::string>> get(std::string_view item) override { return inner.get(item); }
    Result<void> set(std::string_view item, std::string_view text) override { return inner.set(item, text); }
    Result<void> delete_item(std::string_view item) override { return inner.delete_item(item); }
    std::string_view name() const override { return "memory"; }

    // Public, so a test can replace a sign-in here directly even while `refuse` is set.
    MemoryStore inner;
    // Looked at on each replace, so a test can flip it midway, but not while another thread is
    // replacing.
    bool refuse = false;
};

}  // namespace tavlin::credentials::testing
