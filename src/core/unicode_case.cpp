#include "core/unicode_case.hpp"

#include <dlfcn.h>
#include <unicode/ucasemap.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <limits>

#include "core/text.hpp"

namespace tavlin {
namespace {

// The library of the ICU the program was built against. ICU renames every function with its
// major version ("ucasemap_open_72"), and the headers' macros do the same to our calls, so only
// the library of that version has the functions the declarations describe.
constexpr const char* kLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;
constexpr const char* kOpen = "ucasemap_open_" U_ICU_VERSION_SHORT;
constexpr const char* kLower = "ucasemap_utf8ToLower_" U_ICU_VERSION_SHORT;

struct CaseApi {
    decltype(&ucasemap_utf8ToLower) lower = nullptr;
    // The root locale's case map: made once, never changed, so every thread may read it at once.
    const UCaseMap* root = nullptr;
};

const CaseApi* case_api() {
    static const std::optional<CaseApi> loaded = []() -> std::optional<CaseApi> {
        void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return std::nullopt;
        auto open = reinterpret_cast<decltype(&ucasemap_open)>(dlsym(library, kOpen));
        auto lower = reinterpret_cast<decltype(&ucasemap_utf8ToLower)>(dlsym(library, kLower));
        if (open == nullptr || lower == nullptr) {
            dlclose(library);
            return std::nullopt;
        }
        UErrorCode status = U_ZERO_ERROR;
        // "" is the root locale; a null locale would be the process's default one.
        UCaseMap* root = open("", 0, &status);
        if (U_FAILURE(status) || root == nullptr) {
            dlclose(library);
            return std::nullopt;
        }
        return CaseApi{.lower = lower, .root = root};  // both stay for the process
    }();
    return loaded ? &*loaded : nullptr;
}

}  // namespace

bool unicode_case_available() {
    return case_api() != nullptr;
}

std::optional<std::string> unicode_lower_case(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const CaseApi* api = case_api();
    if (api == nullptr) return std::nullopt;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
        return std::nullopt;
    const auto size = static_cast<std::int32_t>(text.size());
    // Lower case grows a text by half at most (the capital I with dot above, 2 bytes, becomes 3);
    // the second round is there should a later ICU map more.
    std::string out(text.size() + text.size() / 2 + 4, '\0');
    for (int round = 0; round < 2; ++round) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = api->lower(api->root, out.data(), static_cast<std::int32_t>(out.size()),
                                               text.data(), size, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

}  // namespace tavlin
