// libflite.so.1 of the program's speech folder: the flite functions WebKit calls, each handing on
// to the system's flite, which it opens, with its voices, the first time WebKit calls one.
//
// WebKitGTK links flite and its voice libraries for the page's speech synthesis. Loaded with
// WebKit, their relocations alone take about 5 MiB in each of the window's processes, for speech
// the page seldom makes. With this library and an empty one under each of the other flite names
// WebKit links loaded first (the program opens them before its desktop module; WebKit's processes
// find them first on their library path), the loader finds every flite name WebKit needs already
// there, and the system's flite is mapped only once the page speaks.
//
// Built with the C library alone (no C++ library, no exceptions): the processes it is loaded into
// need nothing else of it.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

// The folder the system's flite libraries lie in, from the build.
#ifndef TAVLIN_SYSTEM_FLITE_DIR
#error "TAVLIN_SYSTEM_FLITE_DIR names the folder of the system's flite libraries"
#endif

extern "C" {
// flite's own types, only ever passed through.
struct cst_voice;
struct cst_wave;
struct cst_lexicon;
using LangInit = void (*)(cst_voice*);
using LexInit = cst_lexicon* (*)();
}

namespace {

// The system's libraries, in the order they are opened: each finds what it needs of the earlier
// ones among the process's global symbols.
constexpr const char* system_flite = TAVLIN_SYSTEM_FLITE_DIR "/libflite.so.1";
constexpr const char* system_usenglish = TAVLIN_SYSTEM_FLITE_DIR "/libflite_usenglish.so.1";
constexpr const char* system_cmulex = TAVLIN_SYSTEM_FLITE_DIR "/libflite_cmulex.so.1";
constexpr const char* system_kal = TAVLIN_SYSTEM_FLITE_DIR "/libflite_cmu_us_kal.so.1";
constexpr const char* system_slt = TAVLIN_SYSTEM_FLITE_DIR "/libflite_cmu_us_slt.so.1";
constexpr const char* system_rms = TAVLIN_SYSTEM_FLITE_DIR "/libflite_cmu_us_rms.so.1";
constexpr const char* system_awb = TAVLIN_SYSTEM_FLITE_DIR "/libflite_cmu_us_awb.so.1";

struct Flite {
    int (*flite_init)();
    int (*flite_add_lang)(const char*, LangInit, LexInit);
    cst_wave* (*flite_text_to_wave)(const char*, cst_voice*);
    void (*cst_wave_resample)(cst_wave*, int);
    void (*delete_wave)(cst_wave*);
    void (*delete_voice)(cst_voice*);
    void (*usenglish_init)(cst_voice*);
    cst_lexicon* (*cmulex_init)();
    cst_voice* (*register_cmu_us_kal)(const char*);
    cst_voice* (*register_cmu_us_slt)(const char*);
    cst_voice* (*register_cmu_us_rms)(const char*);
    cst_voice* (*register_cmu_us_awb)(const char*);
};

Flite flite;
pthread_once_t opened = PTHREAD_ONCE_INIT;

// The library at `path`, opened for good with its symbols global (the voices bind to flite's),
// or null, said on standard error.
void* open_system(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) fprintf(stderr, "speech: the system's flite could not be loaded: %s\n", dlerror());
    return handle;
}

template <class F>
void take(void* library, F& function, const char* name) {
    // The library's own definition: a handle's search starts at the library itself.
    if (library) function = reinterpret_cast<F>(dlsym(library, name));
}

void open_flite() {
    Flite found{};
    void* core = open_system(system_flite);
    void* usenglish = core ? open_system(system_usenglish) : nullptr;
    void* cmulex = usenglish ? open_system(system_cmulex) : nullptr;
    if (!cmulex) return;
    take(core, found.flite_init, "flite_init");
    take(core, found.flite_add_lang, "flite_add_lang");
    take(core, found.flite_text_to_wave, "flite_text_to_wave");
    take(core, found.cst_wave_resample, "cst_wave_resample");
    take(core, found.delete_wave, "delete_wave");
    take(core, found.delete_voice, "delete_voice");
    take(usenglish, found.usenglish_init, "usenglish_init");
    take(cmulex, found.cmulex_init, "cmulex_init");
    take(open_system(system_kal), found.register_cmu_us_kal, "register_cmu_us_kal");
    take(open_system(system_slt), found.register_cmu_us_slt, "register_cmu_us_slt");
    take(open_system(system_rms), found.register_cmu_us_rms, "register_cmu_us_rms");
    take(open_system(system_awb), found.register_cmu_us_awb, "register_cmu_us_awb");
    flite = found;
}

const Flite& opened_flite() {
    pthread_once(&opened, open_flite);
    return flite;
}

}  // namespace

extern "C" {

// Marks this library as the program's own, for the shell that looks for it.
__attribute__((visibility("default"))) extern const char tavlin_late_flite[] = "late flite";

// Each hands on to the system's function, or answers nothing where it could not be loaded.
__attribute__((visibility("default"))) int flite_init() {
    const auto& f = opened_flite();
    return f.flite_init ? f.flite_init() : 0;
}

__attribute__((visibility("default"))) int flite_add_lang(const char* name, LangInit lang, LexInit lex) {
    const auto& f = opened_flite();
    return f.flite_add_lang ? f.flite_add_lang(name, lang, lex) : 0;
}

__attribute__((visibility("default"))) cst_wave* flite_text_to_wave(const char* text, cst_voice* voice) {
    const auto& f = opened_flite();
    return f.flite_text_to_wave ? f.flite_text_to_wave(text, voice) : nullptr;
}

__attribute__((visibility("default"))) void cst_wave_resample(cst_wave* wave, int rate) {
    const auto& f = opened_flite();
    if (f.cst_wave_resample) f.cst_wave_resample(wave, rate);
}

__attribute__((visibility("default"))) void delete_wave(cst_wave* wave) {
    const auto& f = opened_flite();
    if (f.delete_wave) f.delete_wave(wave);
}

__attribute__((visibility("default"))) void delete_voice(cst_voice* voice) {
    const auto& f = opened_flite();
    if (f.delete_voice) f.delete_voice(voice);
}

__attribute__((visibility("default"))) void usenglish_init(cst_voice* voice) {
    const auto& f = opened_flite();
    if (f.usenglish_init) f.usenglish_init(voice);
}

__attribute__((visibility("default"))) cst_lexicon* cmulex_init() {
    const auto& f = opened_flite();
    return f.cmulex_init ? f.cmulex_init() : nullptr;
}

__attribute__((visibility("default"))) cst_voice* register_cmu_us_kal(const char* folder) {
    const auto& f = opened_flite();
    return f.register_cmu_us_kal ? f.register_cmu_us_kal(folder) : nullptr;
}

__attribute__((visibility("default"))) cst_voice* register_cmu_us_slt(const char* folder) {
    const auto& f = opened_flite();
    return f.register_cmu_us_slt ? f.register_cmu_us_slt(folder) : nullptr;
}

__attribute__((visibility("default"))) cst_voice* register_cmu_us_rms(const char* folder) {
    const auto& f = opened_flite();
    return f.register_cmu_us_rms ? f.register_cmu_us_rms(folder) : nullptr;
}

__attribute__((visibility("default"))) cst_voice* register_cmu_us_awb(const char* folder) {
    const auto& f = opened_flite();
    return f.register_cmu_us_awb ? f.register_cmu_us_awb(folder) : nullptr;
}

}  // extern "C"
