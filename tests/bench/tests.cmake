# ---- Every benchmark program, run once on a tiny size ------------------------------------------
# bench_programs.py runs one program of bench/ and checks that it ended well and printed its
# figures; how fast is never judged (that is the benchmarks' own business, on the bench preset).
include(${CMAKE_SOURCE_DIR}/tests/corvane/tests.cmake)

set(TAVLIN_BENCH_RUNNER ${CMAKE_CURRENT_LIST_DIR}/bench_programs.py)

function(add_bench_program_test case target)
  add_test(NAME bench_${case}
    COMMAND /usr/bin/python3 ${TAVLIN_BENCH_RUNNER} ${case} $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(bench_${case} PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    ENVIRONMENT_MODIFICATION "TAVLIN_TEST_RUNS=set:${CMAKE_BINARY_DIR}/test-runs")
endfunction()

foreach(entry IN ITEMS danger:danger redact:redact run_scan:run-scan device_files:device-files
    pty_floor:pty-floor relay_viewer:relay-viewer devtools:devtools page_detect:page-detect)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 case)
  list(GET entry 1 program)
  add_bench_program_test(${case} tavlin-bench-${program})
endforeach()
if(TARGET tavlin-headless)
  add_bench_program_test(hostile_input tavlin-bench-hostile-input $<TARGET_FILE:tavlin-headless>)
  # At its smallest size it still times each parser for up to a second: start it among the first.
  set_tests_properties(bench_hostile_input PROPERTIES COST 55)
endif()

# The WebSocket floor against the stand-in's echo.
add_corvane_test(bench_ws_echo_floor
  COMMAND /usr/bin/python3 ${TAVLIN_BENCH_RUNNER} ws_echo_floor $<TARGET_FILE:tavlin-bench-ws-floor>)
set_tests_properties(bench_ws_echo_floor PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
  ENVIRONMENT_MODIFICATION "TAVLIN_TEST_RUNS=set:${CMAKE_BINARY_DIR}/test-runs")

# The bare view the window's start is measured against, on a display of its own. It is GTK and
# WebKit and a main of a few lines: what LeakSanitizer finds at its exit is their caches.
if(TARGET tavlin-bench-bare-view)
  add_test(NAME bench_bare_view
    COMMAND dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24"
            /usr/bin/python3 ${TAVLIN_BENCH_RUNNER} bare_view $<TARGET_FILE:tavlin-bench-bare-view>)
  set_tests_properties(bench_bare_view PROPERTIES TIMEOUT 300
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=detect_leaks=0"
    ENVIRONMENT_MODIFICATION "TAVLIN_TEST_RUNS=set:${CMAKE_BINARY_DIR}/test-runs")
endif()
