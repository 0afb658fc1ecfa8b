# ---- The DevTools client against a real headless Chromium -------------------------------------
# tests/e2e/browser/chromium.py starts one browser for the suite (a profile of its own, its own
# process group) and hands its address on in TAVLIN_TEST_DEVTOOLS.
add_test(NAME cdp_chromium
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/chromium.py --
    $<TARGET_FILE:tavlin_tests> --gtest_filter=CdpChromium.*)
tavlin_wrapped_tests(CdpChromium.*)
# A run that selects no test or skips one has not tested against the browser: fail it.
set_tests_properties(cdp_chromium PROPERTIES TIMEOUT 180
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")

# ---- Browser sign-in: page scripts and the page driver ----------------------------------------
# The page-script test has node check the assembled scripts' syntax.
if(TAVLIN_NODE)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/page_scripts_test.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS TAVLIN_NODE_PROGRAM="${TAVLIN_NODE}")
endif()

# The driver against one headless Chromium, the sign-in site and the logging proxy.
add_test(NAME page_driver_chromium
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/driver_suite.py $<TARGET_FILE:tavlin_tests>
    PageDriverChromium.*)
tavlin_wrapped_tests(PageDriverChromium.*)
# A run that selects no test or skips one has not driven the browser: fail it.
set_tests_properties(page_driver_chromium PROPERTIES TIMEOUT 300
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")

# The own agent browser with the real Chromium, as an unprivileged user on an X display of its own.
add_test(NAME own_browser_chromium
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/own_browser_user.py
    $<TARGET_FILE:tavlin_tests> OwnBrowserChromium.*)
tavlin_wrapped_tests(OwnBrowserChromium.*)
set_tests_properties(own_browser_chromium PROPERTIES TIMEOUT 180
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")

# The login-fill engine on the same browser and site.
add_test(NAME login_fill_chromium
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/driver_suite.py $<TARGET_FILE:tavlin_tests>
    LoginFillChromium.*)
tavlin_wrapped_tests(LoginFillChromium.*)
set_tests_properties(login_fill_chromium PROPERTIES TIMEOUT 300
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
