# ---- Blocking HTTPS calls and the desktop client against the Corvane stand-in -----------------
# Each entry starts a fresh stand-in (tests/corvane) and runs one suite with the test hooks
# pointing the maker's hosts at it; add_corvane_test fails a run that selected or skipped no test.
if(TAVLIN_TEST_HOOKS)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(credentials_https_corvane GTEST_FILTER BlockingHttpCorvane.*)
  add_corvane_test(credentials_desktop_client_corvane GTEST_FILTER DesktopClientCorvane.*)
  add_corvane_test(credentials_sealing_corvane GTEST_FILTER SealingCorvane.*)
endif()
