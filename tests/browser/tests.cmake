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
    LoginFillChromium.*:LoginFillChromiumSite.*)
tavlin_wrapped_tests(LoginFillChromium.* LoginFillChromiumSite.*)
# The hostile pages run some seventy sign-ins.
set_tests_properties(login_fill_chromium PROPERTIES TIMEOUT 600
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")

# sign_in_browser end to end: the MCP SDK's client calls tavlin-vault mcp (no application) in a
# home signed in at the stand-in, with TAVLIN_CDP_URL at a headless Chromium and the sign-in site.
if(TAVLIN_TEST_HOOKS AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(sign_in_browser_road
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/sign_in_road_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless> --node ${TAVLIN_NODE}
    TIMEOUT 300)
  # The same road on pages with fields a person cannot see, a password field swapped during the
  # fill, and sign-in pages of real styles.
  add_corvane_test(sign_in_browser_hostile_pages
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/sign_in_road_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless> --node ${TAVLIN_NODE}
      --hostile
    TIMEOUT 300)

  # The own agent browser with the application running: tavlin-headless as the application and,
  # through the SDK's client, as the bridge, both as one unprivileged user with a keyring of its
  # own. StartRoad starts the real Chromium on an X display of its own for a sign-in;
  # SilentAddress has a saved address that never answers.
  # The same road on the sign-in site's hostile pages: fields a person cannot see, a password
  # field hidden or replaced during the fill.
  add_corvane_test(own_browser_hostile_road
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/own_browser_hostile_road_e2e.py
      --headless $<TARGET_FILE:tavlin-headless> --glib $<TARGET_FILE:tavlin-glib>
      --probe $<TARGET_FILE:tavlin-session-probe> --node ${TAVLIN_NODE}
    TIMEOUT 300)
  foreach(road IN ITEMS start:StartRoad silent_address:SilentAddress)
    string(REPLACE ":" ";" road ${road})
    list(GET road 0 name)
    list(GET road 1 suite)
    add_corvane_test(own_browser_${name}_road
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
        ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/own_browser_road_e2e.py
        --headless $<TARGET_FILE:tavlin-headless> --glib $<TARGET_FILE:tavlin-glib>
        --probe $<TARGET_FILE:tavlin-session-probe> --node ${TAVLIN_NODE} ${suite}
      TIMEOUT 300)
  endforeach()
endif()

# The agent channel's start route of tavlin-headless, through bridge.py as a paired bridge.
if(TARGET tavlin-headless)
  add_test(NAME agent_start_route_headless
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_LIST_DIR}/../e2e/browser/agent_start_headless_test.py $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(agent_start_route_headless PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "skipped")
endif()
