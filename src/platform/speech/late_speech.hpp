// The program's speech folder: libraries under the names of the flite speech synthesizer and its
// voices, which WebKitGTK links, that put off loading the system's flite until the page first
// speaks (late_flite.cpp). A process that loads them before WebKit maps none of the system's
// flite, and its voices' relocations, until then.
#pragma once

#include <string_view>

namespace tavlin::platform::speech {

// The folder's name, beside the program's modules.
inline constexpr std::string_view folder = "speech";

// The folder's libraries, by file name (each the name WebKit links): libflite.so.1 first, the
// only one with anything in it.
inline constexpr std::string_view libraries[] = {
    "libflite.so.1",
    "libflite_usenglish.so.1",
    "libflite_cmulex.so.1",
    "libflite_cmu_grapheme_lang.so.1",
    "libflite_cmu_grapheme_lex.so.1",
    "libflite_cmu_indic_lang.so.1",
    "libflite_cmu_indic_lex.so.1",
    "libflite_cmu_time_awb.so.1",
    "libflite_cmu_us_awb.so.1",
    "libflite_cmu_us_kal16.so.1",
    "libflite_cmu_us_kal.so.1",
    "libflite_cmu_us_rms.so.1",
    "libflite_cmu_us_slt.so.1",
};

// What libflite.so.1 of the folder defines and the system's does not: how a process tells it
// uses the folder's.
inline constexpr std::string_view marker = "tavlin_late_flite";

}  // namespace tavlin::platform::speech
