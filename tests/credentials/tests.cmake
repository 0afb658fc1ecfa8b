# ---- Blocking HTTPS calls and the desktop client against the Corvane stand-in -----------------
# Each entry starts a fresh stand-in (tests/corvane) and runs one suite with the test hooks
# pointing the maker's hosts at it; add_corvane_test fails a run that selected or skipped no test.
if(TAVLIN_TEST_HOOKS)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(credentials_https_corvane GTEST_FILTER BlockingHttpCorvane.*)
  add_corvane_test(credentials_desktop_client_corvane GTEST_FILTER DesktopClientCorvane.*)
  add_corvane_test(credentials_sealing_corvane GTEST_FILTER SealingCorvane.*)
  add_corvane_test(credentials_discovery_corvane GTEST_FILTER DiscoveryCorvane.*)
endif()

# ---- The agent-tools sign-in as whole programs ---------------------------------------------------
# tavlin-session-probe runs one session operation as a bridge process would (tests/e2e); the
# script drives it, curl as the person's browser and secret-tool as another reader of the keyring,
# against a fresh stand-in inside a private keyring session. tavlin-headless takes the
# application's side (the loopback commands, device_disconnect).
if(TAVLIN_TEST_HOOKS)
  add_executable(tavlin-session-probe ${CMAKE_CURRENT_LIST_DIR}/../e2e/session_probe.cpp)
  target_compile_options(tavlin-session-probe PRIVATE -Wall -Wextra -Wpedantic)
  target_link_libraries(tavlin-session-probe PRIVATE tavlin_core)
  tavlin_link_glib(tavlin-session-probe)
  if(TARGET tavlin-headless)
    add_corvane_test(credentials_sign_in_e2e
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
        ${CMAKE_CURRENT_LIST_DIR}/../e2e/sign_in_e2e_test.py
        --probe $<TARGET_FILE:tavlin-session-probe> --headless $<TARGET_FILE:tavlin-headless>
      TIMEOUT 600)
  endif()
endif()
if(TARGET tavlin-headless)
  add_test(NAME loopback_headless
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/loopback_headless_test.py $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(loopback_headless PROPERTIES TIMEOUT 300)
endif()
