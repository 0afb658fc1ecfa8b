# ---- The Corvane stand-in and the tests that run against it -----------------------------------
# Other tests.cmake files may include this one too, for add_corvane_test; the guard keeps its
# entries from being added twice.
include_guard(GLOBAL)

set(TAVLIN_CORVANE_DIR ${CMAKE_CURRENT_LIST_DIR})

# add_corvane_test(<name> COMMAND <command...> [TIMEOUT <seconds>])
# add_corvane_test(<name> GTEST_FILTER <filter> [TIMEOUT <seconds>])
# Starts a fresh stand-in for the entry, runs the command with TAVLIN_TEST_CA_FILE,
# TAVLIN_TEST_HOST_MAP, TAVLIN_TEST_CORVANE_CONTROL and TAVLIN_TEST_CORVANE_STATE set (the
# GTEST_FILTER form runs tavlin_tests with that filter). A run that selects no test or skips one
# has not tested anything against the stand-in: it fails.
function(add_corvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;GTEST_FILTER" "COMMAND" ${ARGN})
  if(ARG_GTEST_FILTER)
    set(ARG_COMMAND $<TARGET_FILE:tavlin_tests> --gtest_filter=${ARG_GTEST_FILTER})
    # Those tests run here only, not also on their own (the filter's positive patterns).
    string(REGEX REPLACE "-.*" "" patterns "${ARG_GTEST_FILTER}")
    string(REPLACE ":" ";" patterns "${patterns}")
    tavlin_wrapped_tests(${patterns})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fixture.py
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST}
      --vault-web-host ${TAVLIN_VAULT_WEB_HOST} -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
endfunction()

# The stand-in's own suite: each strict rule refuses once, the scripted wire behaviours arrive as
# scripted, the fixture hands its variables and the command's status on, host trust's side, the
# machine API's and the relay's host end.
add_test(NAME corvane_standin
  COMMAND /usr/bin/python3 -m unittest -v test_corvane test_agents_consent test_host_trust test_machine
    test_ai_runs test_browser test_relay test_ssh_access test_vault_files test_desktop test_vault_items
  WORKING_DIRECTORY ${TAVLIN_CORVANE_DIR})
set_tests_properties(corvane_standin PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
  FAIL_REGULAR_EXPRESSION "Ran 0 tests;skipped")

# A desktop POST signed with the openssl command line and sent by curl: accepted, refused with one
# body byte changed, refused when replayed.
add_test(NAME corvane_openssl_curl
  COMMAND /usr/bin/python3 ${TAVLIN_CORVANE_DIR}/openssl_curl_check.py
    --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST})
set_tests_properties(corvane_openssl_curl PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
