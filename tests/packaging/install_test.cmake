# Installs the build into a scratch prefix, as the .deb's contents are made, and checks what a
# person's system would get: exactly the program, its tavlin-sign link, its desktop and GLib
# modules where the program looks for them, the speech folder's flite libraries beside them (each
# under the name WebKit links, needing the C library alone), the manual pages, the desktop entry (valid, starting the program by name, with an icon
# that exists), the icon and the polkit action.
#
# cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -P install_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/scratch_dir.cmake)
require_scratch_dir()

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "packaging: ${text}")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("cmake --install failed (${status}):\n${output}")
endif()

set(program bin/tavlin-vault)
set(sign bin/tavlin-sign)
set(module lib/tavlin-zuzid/modules/tavlin-desktop.so)
set(glib_module lib/tavlin-zuzid/modules/tavlin-glib.so)
set(entry share/applications/ai.tavlin.vault.desktop)
set(icon share/icons/hicolor/128x128/apps/ai.tavlin.vault.png)
set(policy share/polkit-1/actions/ai.tavlin.vault.policy)
set(copyright share/doc/tavlin-vault/copyright)
set(changelog share/doc/tavlin-vault/changelog.gz)
set(man_pages share/man/man1/tavlin-vault.1.gz share/man/man1/tavlin-sign.1.gz)
include(${SOURCE_DIR}/cmake/speech_names.cmake)
tavlin_speech_names(speech_names ${SOURCE_DIR})
set(speech "")
foreach(name IN LISTS speech_names)
  list(APPEND speech lib/tavlin-zuzid/modules/speech/${name})
endforeach()

# Nothing more: no test program, no other library, no headers.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
set(expected ${program} ${sign} ${module} ${glib_module} ${speech} ${entry} ${icon} ${policy} ${copyright}
  ${changelog} ${man_pages})
list(SORT expected)
if(NOT installed STREQUAL expected)
  fail("installed ${installed}\n  expected ${expected}")
endif()

# Each speech library goes by the name WebKit asks the loader for, and needs nothing beyond the C
# library (no C++ library: WebKit's own processes load them).
foreach(name IN LISTS speech_names)
  execute_process(COMMAND readelf -d ${prefix}/lib/tavlin-zuzid/modules/speech/${name}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX MATCHALL "\\(SONAME\\)[^\n]*\\[[^]]*\\]" soname "${output}")
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" needed "${output}")
  string(REGEX REPLACE "[^[]*\\[([^]]*)\\]" "\\1" soname "${soname}")
  string(REGEX REPLACE "[^[]*\\[([^]]*)\\]" "\\1" needed "${needed}")
  if(NOT status EQUAL 0 OR NOT soname STREQUAL name OR NOT needed STREQUAL "libc.so.6")
    fail("speech/${name} is named '${soname}' and needs '${needed}' (${status})")
  endif()
endforeach()

execute_process(COMMAND test -x ${prefix}/${program} RESULT_VARIABLE not_executable)
if(not_executable)
  fail("${program} is not executable")
endif()

# The installed program finds its module: without a display it gets as far as asking for one.
file(MAKE_DIRECTORY ${WORK_DIR}/home)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY HOME=${WORK_DIR}/home
                        ${prefix}/${program}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
if(NOT output MATCHES "the display cannot be opened" OR output MATCHES "desktop module")
  fail("the installed ${program} did not start its desktop face (${status}):\n${output}")
endif()

# A relative link, so the package works wherever its prefix is.
if(NOT IS_SYMLINK ${prefix}/${sign})
  fail("${sign} is not a symbolic link")
endif()
file(READ_SYMLINK ${prefix}/${sign} sign_target)
if(NOT sign_target STREQUAL "tavlin-vault")
  fail("${sign} points at ${sign_target}, not tavlin-vault")
endif()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(NOT DESKTOP_FILE_VALIDATE)
  fail("desktop-file-validate is missing (Debian's desktop-file-utils; scripts/setup installs it)")
endif()
execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${prefix}/${entry}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  fail("${entry} does not validate:\n${output}")
endif()
file(STRINGS ${prefix}/${entry} exec REGEX "^Exec=")
file(STRINGS ${prefix}/${entry} icon_line REGEX "^Icon=")
if(NOT exec STREQUAL "Exec=tavlin-vault")
  fail("${entry} starts '${exec}'")
endif()
# The desktop entry and the polkit action name the icon the package installs.
get_filename_component(icon_name ${icon} NAME_WLE)
if(NOT icon_line STREQUAL "Icon=${icon_name}")
  fail("${entry} names '${icon_line}', but the icon installed is ${icon_name}")
endif()
file(STRINGS ${prefix}/${policy} policy_icon REGEX "<icon_name>")
string(STRIP "${policy_icon}" policy_icon)
if(NOT policy_icon STREQUAL "<icon_name>${icon_name}</icon_name>")
  fail("${policy} names the icon '${policy_icon}'")
endif()

# A PNG of 128 x 128 pixels, as its folder in the icon theme says.
file(READ ${prefix}/${icon} header LIMIT 24 HEX)
if(NOT header MATCHES "^89504e470d0a1a0a0000000d494844520000008000000080")
  fail("${icon} is not a 128 x 128 PNG (${header})")
endif()

foreach(data ${policy} ${entry})
  get_filename_component(name ${data} NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/data/${name} ${prefix}/${data}
    RESULT_VARIABLE differs)
  if(differs)
    fail("${data} is not data/${name} as written")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "packaging: every installed file is in place")
