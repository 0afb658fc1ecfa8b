# ---- The command modes as other programs start them ------------------------------------------
# The pairing check of the bridge subcommands, the bridge commands with and without a door that
# answers (a Python socket in the data directory), and the askpass client
# against a Python socket server, each in a home of its own.
add_test(NAME command_modes
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/modes_e2e_test.py
    $<TARGET_FILE:tavlin-vault> --api-host ${TAVLIN_API_HOST})
set_tests_properties(command_modes PROPERTIES TIMEOUT 300)

# ---- --help, -h and --version without a display -----------------------------------------------
# Answered on standard output where no display can be opened; the help text is the README's list of
# the command modes, and each mode in it has its entry in the manual page.
add_test(NAME command_line_help
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/usage_e2e_test.py
    $<TARGET_FILE:tavlin-vault> ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR})
set_tests_properties(command_line_help PROPERTIES TIMEOUT 120)

# ---- tavlin-vault mcp -----------------------------------------------------------------------
# Raw lines on standard input, answered byte for byte.
add_test(NAME mcp_raw_lines
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/mcp/raw_lines_test.py
    $<TARGET_FILE:tavlin-vault> --api-host ${TAVLIN_API_HOST})
set_tests_properties(mcp_raw_lines PROPERTIES TIMEOUT 300)

# What the first tools/list needs is loaded once initialize is answered, before the list is asked.
add_test(NAME mcp_load_ahead
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/mcp/load_ahead_test.py
    $<TARGET_FILE:tavlin-vault> --api-host ${TAVLIN_API_HOST})
set_tests_properties(mcp_load_ahead PROPERTIES TIMEOUT 120)

# The keyring's session is opened ahead and shared by the listings, against a Secret Service stand-in
# that prints every call, on a private session bus.
add_test(NAME mcp_keyring_session
  COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/mcp/keyring_session_test.py
    $<TARGET_FILE:tavlin-vault> --api-host ${TAVLIN_API_HOST})
set_tests_properties(mcp_keyring_session PROPERTIES TIMEOUT 120)

# The MCP SDK's own client, as an agent application starts the bridge. Its packages live in
# tests/e2e/mcp/node_modules, installed by `npm ci` when the lock file changes, one build at a time.
if(TAVLIN_NODE AND TAVLIN_NPM)
  set(TAVLIN_MCP_E2E_DIR ${CMAKE_CURRENT_LIST_DIR}/../e2e/mcp)
  add_custom_target(mcp_e2e_packages ALL
    COMMAND ${CMAKE_COMMAND} -DNPM=${TAVLIN_NPM} -DNODE_DIR=${TAVLIN_NODE_DIR} -DDIR=${TAVLIN_MCP_E2E_DIR}
            -DINSTALL_LOCK=${CMAKE_SOURCE_DIR}/build/mcp-e2e-install.lock
            -P ${CMAKE_SOURCE_DIR}/cmake/npm_install.cmake
    COMMENT "Installing the MCP test's packages when they changed"
    VERBATIM)
  # Through the Python test guard, which gives it a run folder of its own.
  add_test(NAME mcp_sdk
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../support/run_guard.py
      ${TAVLIN_NODE} ${TAVLIN_MCP_E2E_DIR}/mcp_sdk_test.mjs $<TARGET_FILE:tavlin-vault> ${TAVLIN_API_HOST})
  set_tests_properties(mcp_sdk PROPERTIES TIMEOUT 300)
else()
  message(WARNING "node or npm was not found: the mcp_sdk test is left out (scripts/setup installs them)")
endif()

# ---- Tool calls of tavlin-vault mcp against the Corvane stand-in ----------------------------------
# calls_e2e.py signs a home in at a fresh stand-in (a device key made by tavlin-headless,
# tavlin-session-probe with curl as the browser) inside a private keyring, then runs
# calls_sdk_test.mjs: the SDK's client lists and calls tools, test_door reaches the doors.
if(TAVLIN_TEST_HOOKS AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(mcp_calls_corvane
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3 ${TAVLIN_MCP_E2E_DIR}/calls_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless> --node ${TAVLIN_NODE}
    TIMEOUT 300)
endif()

# ---- The door socket of the running application ---------------------------------------------
# A Python client is no bridge of the application: it is answered "not_this_app" unread; so is
# tavlin-vault, another executable, while tavlin-headless's own agent-status is answered.
if(TARGET tavlin-headless)
  add_test(NAME door_headless
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/door/door_headless_test.py $<TARGET_FILE:tavlin-headless>
      $<TARGET_FILE:tavlin-vault> ${TAVLIN_API_HOST})
  set_tests_properties(door_headless PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# The door's whole road with real peers: tavlin-headless as the application, its bridges started
# by the MCP SDK's client; two bridges sign in through the browser the application opened (the
# test is the browser, in a mount namespace of its own), and a bridge's take-over after an update.
if(TAVLIN_TEST_HOOKS AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(door_road_corvane
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/door/door_road_test.py
      $<TARGET_FILE:tavlin-headless> ${TAVLIN_NODE}
    TIMEOUT 400)
endif()

# "sign" through the application's door handler, sent to the stand-in, which verifies it.
if(TAVLIN_TEST_HOOKS)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(door_sign_corvane GTEST_FILTER LendSignCorvane.*)
endif()

# ---- Upkeep of tavlin-vault mcp against the Corvane stand-in ---------------------------------------
# upkeep_e2e.py signs a home in as calls_e2e.py does, then runs upkeep_sdk_test.mjs: the kept tool
# list and its refresh, waiting approvals withdrawn, and the update hand-over of a running bridge
# (two of its steps wait for the bridge's 30-second idle tick).
if(TAVLIN_TEST_HOOKS AND TAVLIN_NODE AND TAVLIN_NPM AND TARGET tavlin-headless)
  add_corvane_test(mcp_upkeep_corvane
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3 ${TAVLIN_MCP_E2E_DIR}/upkeep_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless> --node ${TAVLIN_NODE}
    TIMEOUT 600)
endif()

# agent_sessions lists two real bridges by pid and agent name; a killed one is pruned, one whose
# input ended says so.
if(TARGET tavlin-headless)
  add_test(NAME door_bridge_list_headless
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/door/bridge_list_headless_test.py
      $<TARGET_FILE:tavlin-headless> ${TAVLIN_API_HOST})
  set_tests_properties(door_bridge_list_headless PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# Bridges of tavlin-headless with no keys of their own while the application runs on a keyring
# signed in at the stand-in: a release and a sign-in-refused report signed by the application,
# an execute with its device id, and sign-out (once against a held refresh lock: about 30 s).
if(TAVLIN_TEST_HOOKS AND TARGET tavlin-headless)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(door_sign_road_corvane
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_LIST_DIR}/../e2e/door/sign_road_e2e.py
      --probe $<TARGET_FILE:tavlin-session-probe> --headless $<TARGET_FILE:tavlin-headless>
    TIMEOUT 300)
endif()

# The application's "sign" from the bridge's side: its request signer through the real door.
if(TAVLIN_TEST_HOOKS)
  add_corvane_test(door_sign_via_app_corvane GTEST_FILTER SignRequestViaAppDoor.*)
endif()
