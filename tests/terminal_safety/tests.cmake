# ---- Terminal safety: the dangerous-command classifier, its page twin and the redactor ----------
# A program of their own, linking the core alone: it needs none of the desktop's libraries, so it
# also runs where ICU cannot be loaded (the desktop's WebKit links ICU).
file(GLOB TAVLIN_TERMINAL_SAFETY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(tavlin_terminal_safety_tests ${TAVLIN_TERMINAL_SAFETY_TEST_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/redact_reference.cpp)
target_include_directories(tavlin_terminal_safety_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(tavlin_terminal_safety_tests PRIVATE -Wall -Wextra -Wpedantic)
target_compile_definitions(tavlin_terminal_safety_tests PRIVATE TAVLIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(tavlin_terminal_safety_tests PRIVATE tavlin_core tavlin_test_guard GTest::gtest
  GTest::gtest_main PkgConfig::PCRE2)

add_test(NAME danger COMMAND $<TARGET_FILE:tavlin_terminal_safety_tests>
  --gtest_filter=DangerClassifier.*:DangerRules.*:DangerPieces.*)
# Alone in its process, so that its threads make the first use of every pattern.
add_test(NAME danger_first_use COMMAND $<TARGET_FILE:tavlin_terminal_safety_tests> --gtest_filter=DangerFirstUse.*)
add_test(NAME redact COMMAND $<TARGET_FILE:tavlin_terminal_safety_tests> --gtest_filter=Redact.*)
set_tests_properties(danger danger_first_use redact PROPERTIES TIMEOUT 300
  FAIL_REGULAR_EXPRESSION "Running 0 tests")

# Where libicuuc cannot be loaded: its file is covered by an empty one in a mount namespace of the
# entry's own (root, as the whole-program tests are run).
pkg_get_variable(TAVLIN_ICU_LIBDIR icu-uc libdir)
string(REGEX MATCH "^[0-9]+" TAVLIN_ICU_MAJOR "${ICU_VERSION}")
add_test(NAME danger_icu_absent
  COMMAND unshare --mount --propagation private --
    /bin/sh -c "mount --bind /dev/null \"$0\" && exec \"$@\""
    ${TAVLIN_ICU_LIBDIR}/libicuuc.so.${TAVLIN_ICU_MAJOR} $<TARGET_FILE:tavlin_terminal_safety_tests>
    --gtest_filter=DangerIcuAbsent.*)
# A run that selects no test or skips one has not tested anything: fail it.
set_tests_properties(danger_icu_absent PROPERTIES TIMEOUT 120 ENVIRONMENT TAVLIN_TEST_ICU_HIDDEN=1
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")

# The core's answers line by line, for the page twin's parity test.
add_executable(tavlin-danger-lines ${CMAKE_CURRENT_LIST_DIR}/danger_lines.cpp)
target_compile_options(tavlin-danger-lines PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(tavlin-danger-lines PRIVATE tavlin_core)

# The page twin under Node with vitest, through the Python test guard (a run folder of its own).
# web/node_modules is installed by the page's build; this installs it where the page is not built.
if(TAVLIN_NODE AND TAVLIN_NPM)
  add_custom_target(web_test_packages ALL
    COMMAND ${CMAKE_COMMAND} -DNPM=${TAVLIN_NPM} -DNODE_DIR=${TAVLIN_NODE_DIR} -DDIR=${TAVLIN_WEB_DIR}
            -DINSTALL_LOCK=${TAVLIN_WEB_INSTALL_LOCK} -P ${CMAKE_SOURCE_DIR}/cmake/npm_install.cmake
    COMMENT "Installing the page's packages when they changed"
    VERBATIM)
  set(TAVLIN_VITEST ${CMAKE_SOURCE_DIR}/tests/support/run_guard.py ${TAVLIN_NODE}
    ${TAVLIN_WEB_DIR}/node_modules/vitest/vitest.mjs run --root ${TAVLIN_WEB_DIR})
  add_test(NAME danger_page COMMAND /usr/bin/python3 ${TAVLIN_VITEST} src/terminal/danger.test.ts)
  add_test(NAME danger_parity COMMAND /usr/bin/python3 ${TAVLIN_VITEST} src/terminal/danger_parity.test.ts)
  set_tests_properties(danger_parity PROPERTIES ENVIRONMENT TAVLIN_DANGER_LINES=$<TARGET_FILE:tavlin-danger-lines>)
  set_tests_properties(danger_page danger_parity PROPERTIES TIMEOUT 300 WORKING_DIRECTORY ${TAVLIN_WEB_DIR}
    FAIL_REGULAR_EXPRESSION "No test files found")
else()
  message(WARNING "node or npm was not found: the page twin's tests are left out (scripts/setup installs them)")
endif()

# AI runs and the assistant: tables over scripted Corvane answers, and real runs on this computer.
add_test(NAME ai_run COMMAND $<TARGET_FILE:tavlin_terminal_safety_tests>
  --gtest_filter=AiRun*)
add_test(NAME terminal_assist COMMAND $<TARGET_FILE:tavlin_terminal_safety_tests>
  --gtest_filter=TerminalAssist.*:TerminalSuggestion.*)
set_tests_properties(ai_run terminal_assist PROPERTIES TIMEOUT 120 FAIL_REGULAR_EXPRESSION "Running 0 tests")

# The same over a real ssh to the SSH fixture's sshd (tests/e2e/ssh/fixture, root as CI runs it).
if(TAVLIN_TEST_HOOKS)
  add_ssh_fixture_gtest(ai_run_ssh_e2e ../../terminal_safety/ai_run_e2e.cpp ALONE)
endif()

# From the window: tavlin-headless paired with the stand-in, a local tab's AI run and the assistant.
if(TAVLIN_TEST_HOOKS)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(ai_run_headless_corvane
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ai_run_headless_test.py $<TARGET_FILE:tavlin-headless>
    TIMEOUT 240)
endif()
