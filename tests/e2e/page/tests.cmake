# ---- The page in headless Chromium (CTest label "page") ----------------------------------------
# The built page served with the window's policy, over the window's own bridge script, which
# tavlin-page-bridge prints; Node's test runner drives Chromium through playwright-core, whose
# package lives in tests/e2e/page/node_modules (installed by `npm ci` when the lock file changes,
# one build at a time). The stand-in answers the page's own calls to the Corvane hosts.
if(TAVLIN_TEST_HOOKS AND TAVLIN_WEB_PAGE AND TAVLIN_NODE AND TAVLIN_NPM)
  include(${CMAKE_CURRENT_LIST_DIR}/../../corvane/tests.cmake)
  set(TAVLIN_PAGE_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})
  add_executable(tavlin-page-bridge ${TAVLIN_PAGE_E2E_DIR}/print_bridge.cpp)
  target_compile_options(tavlin-page-bridge PRIVATE -Wall -Wextra -Wpedantic)
  target_link_libraries(tavlin-page-bridge PRIVATE tavlin_desktop)
  tavlin_link_glib(tavlin-page-bridge)
  add_custom_target(page_e2e_packages ALL
    COMMAND ${CMAKE_COMMAND} -DNPM=${TAVLIN_NPM} -DNODE_DIR=${TAVLIN_NODE_DIR} -DDIR=${TAVLIN_PAGE_E2E_DIR}
            -DINSTALL_LOCK=${CMAKE_SOURCE_DIR}/build/page-e2e-install.lock
            -P ${CMAKE_SOURCE_DIR}/cmake/npm_install.cmake
    COMMENT "Installing the page test's packages when they changed"
    VERBATIM)
  add_corvane_test(page_chromium
    COMMAND ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST} TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
              TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge>
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../../support/run_guard.py
              ${TAVLIN_NODE} --test --test-concurrency=1 ${TAVLIN_PAGE_E2E_DIR}/page_test.mjs)
  set_tests_properties(page_chromium PROPERTIES LABELS page FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
  add_corvane_test(page_agents
    COMMAND ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST} TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
              TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge>
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../../support/run_guard.py
              ${TAVLIN_NODE} --test --test-concurrency=1 ${TAVLIN_PAGE_E2E_DIR}/agents_test.mjs)
  set_tests_properties(page_agents PROPERTIES LABELS page FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
  add_corvane_test(page_ssh
    COMMAND ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST} TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
              TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge>
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../../support/run_guard.py
              ${TAVLIN_NODE} --test --test-concurrency=1 ${TAVLIN_PAGE_E2E_DIR}/page_ssh_test.mjs)
  set_tests_properties(page_ssh PROPERTIES LABELS page FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
  add_corvane_test(page_terminal
    COMMAND ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST} TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
              TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge>
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../../support/run_guard.py
              ${TAVLIN_NODE} --test --test-concurrency=1 ${TAVLIN_PAGE_E2E_DIR}/page_terminal.mjs)
  set_tests_properties(page_terminal PROPERTIES LABELS page FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
endif()

# add_page_core_test(<name> <file.mjs>): a page test over the real core (headless_core.mjs), with
# tavlin-headless named in TAVLIN_HEADLESS, against a fresh stand-in.
if(TAVLIN_TEST_HOOKS AND TAVLIN_WEB_PAGE AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  function(add_page_core_test name file)
    add_corvane_test(${name}
      COMMAND ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST}
                TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
                TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge> TAVLIN_HEADLESS=$<TARGET_FILE:tavlin-headless>
              /usr/bin/python3 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../support/run_guard.py
                ${TAVLIN_NODE} --test --test-concurrency=1 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${file})
    set_tests_properties(${name} PROPERTIES LABELS page FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
  endfunction()
  add_page_core_test(page_core page_core_test.mjs)
  add_page_core_test(page_pair page_pair_test.mjs)
  add_page_core_test(page_unlock page_unlock_test.mjs)
  add_page_core_test(page_vault_files page_vault_files_test.mjs)
  # Its MCP agent is the SDK's own client, from tests/e2e/mcp's packages (mcp_e2e_packages).
  add_page_core_test(page_agents_core agents_core_test.mjs)
endif()

# The update banner and pane over the real core and the real update feed.
if(TAVLIN_TEST_HOOKS AND TAVLIN_WEB_PAGE AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  add_test(NAME page_update_feed
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/update_feed.py --download-host ${TAVLIN_DOWNLOAD_HOST} --serve --
      ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST}
        TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
        TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge> TAVLIN_HEADLESS=$<TARGET_FILE:tavlin-headless>
      /usr/bin/python3 ${TAVLIN_PAGE_E2E_DIR}/../../support/run_guard.py
        ${TAVLIN_NODE} --test --test-concurrency=1 ${TAVLIN_PAGE_E2E_DIR}/page_update_feed_test.mjs)
  set_tests_properties(page_update_feed PROPERTIES LABELS page TIMEOUT 300 FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
  add_corvane_test(page_vault
    COMMAND ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST} TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
              TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge>
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../../support/run_guard.py
              ${TAVLIN_NODE} --test --test-concurrency=1 ${TAVLIN_PAGE_E2E_DIR}/vault_test.mjs
    TIMEOUT 900)
  set_tests_properties(page_vault PROPERTIES LABELS page FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
endif()

# The Terminal view over a real shell: tavlin-headless's PTY behind the page's local tab.
if(TAVLIN_TEST_HOOKS AND TAVLIN_WEB_PAGE AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  add_page_core_test(page_terminal_headless page_terminal_headless_test.mjs)
endif()

# The SSH card's host trust and "Send to a server" over the real core, against the SSH fixture's
# sshd: Chromium, the core and the page test run as the fixture's tvz-client (page_ssh_server.py).
# tavlin-session-probe comes with the test hooks (tests/credentials/tests.cmake, read later).
if(TAVLIN_TEST_HOOKS AND TAVLIN_WEB_PAGE AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  add_test(NAME page_ssh_server
    COMMAND /usr/bin/python3 ${TAVLIN_PAGE_E2E_DIR}/../ssh/fixture --host-trust --env-files
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-session-probe> --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${TAVLIN_PAGE_E2E_DIR}/page_ssh_server.py
      --headless $<TARGET_FILE:tavlin-headless> --probe $<TARGET_FILE:tavlin-session-probe> --node ${TAVLIN_NODE}
      --page-dist ${TAVLIN_WEB_DIST} --page-settings ${CMAKE_BINARY_DIR}/generated/page-settings.json
      --page-bridge $<TARGET_FILE:tavlin-page-bridge>)
  set_tests_properties(page_ssh_server PROPERTIES LABELS page TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
endif()

# The look of every screen over the real core: in light and dark, at 100 % and 200 %; a
# screenshot of each screen goes to layout-shots in the build folder.
if(TAVLIN_TEST_HOOKS AND TAVLIN_WEB_PAGE AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  add_corvane_test(page_layout
    COMMAND ${CMAKE_COMMAND} -E env TAVLIN_PAGE_DIST=${TAVLIN_WEB_DIST}
              TAVLIN_PAGE_SETTINGS=${CMAKE_BINARY_DIR}/generated/page-settings.json
              TAVLIN_PAGE_BRIDGE=$<TARGET_FILE:tavlin-page-bridge> TAVLIN_HEADLESS=$<TARGET_FILE:tavlin-headless>
              TAVLIN_LAYOUT_SHOTS=${CMAKE_BINARY_DIR}/layout-shots
            /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../../support/run_guard.py
              ${TAVLIN_NODE} --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/layout_test.mjs
    TIMEOUT 600)
  set_tests_properties(page_layout PROPERTIES LABELS page FAIL_REGULAR_EXPRESSION "# skipped [1-9]")
endif()
