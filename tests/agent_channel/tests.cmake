# ---- Local agent access: the sealed store and the grant commands, the network probe -----------
# The grant commands through tavlin-headless inside a private keyring, where Python's
# cryptography opens agent-access.vault with the keyring's data key as an independent reader.
if(TARGET tavlin-headless)
  add_test(NAME agent_access_headless
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_SOURCE_DIR}/e2e/agent_access_headless_test.py $<TARGET_FILE:tavlin-headless> AgentAccessTest)
  set_tests_properties(agent_access_headless PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "skipped")
endif()

# The local address probe in network namespaces of its own (tests/agent_channel/run-in-netns,
# which needs the right to make them: CI runs as root). A run that selects or skips no test has
# not seen the namespace: fail it.
foreach(kind veth loopback)
  if(kind STREQUAL "veth")
    set(suite AgentNetVeth)
  else()
    set(suite AgentNetLoopback)
  endif()
  add_test(NAME agent_net_${kind}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_channel/run-in-netns ${kind}
      $<TARGET_FILE:tavlin_tests> --gtest_filter=${suite}.*)
  set_tests_properties(agent_net_${kind} PROPERTIES TIMEOUT 120
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
  if(TARGET tavlin-headless)
    add_test(NAME agent_access_headless_${kind}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/agent_channel/run-in-netns ${kind} /usr/bin/python3
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/agent_access_headless_test.py $<TARGET_FILE:tavlin-headless> NamespaceTest)
    set_tests_properties(agent_access_headless_${kind} PROPERTIES TIMEOUT 120 FAIL_REGULAR_EXPRESSION "skipped")
  endif()
endforeach()
tavlin_wrapped_tests(AgentNetVeth.* AgentNetLoopback.*)

# ---- The agent channel: listener, reader, signed routes --------------------------------------
# tavlin-headless spoken to by tests/e2e/channel/bridge.py and raw sockets; the signed requests
# need pairings sealed with the keyring's data key, so the suite runs inside run-with-keyring.
if(TARGET tavlin-headless)
  add_test(NAME agent_channel_headless
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_SOURCE_DIR}/e2e/channel/channel_headless_test.py $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(agent_channel_headless PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "skipped")
endif()

# ---- Agent applications' MCP files and install links -------------------------------------------
# tavlin-headless on homes holding the files those applications write; the MCP SDK's client then
# starts the entry a switch wrote (its packages are the mcp tests' own).
if(TARGET tavlin-headless AND TAVLIN_NODE AND TAVLIN_NPM)
  add_test(NAME agent_apps_headless
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/agents/apps_headless_test.py
      $<TARGET_FILE:tavlin-headless> $<TARGET_FILE:tavlin-vault> ${TAVLIN_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/mcp)
  set_tests_properties(agent_apps_headless PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "skipped")
endif()

# ---- The Agents and Settings pages against the Corvane stand-in ----------------------------------
# A home signed in at a fresh stand-in inside a private keyring (as the mcp calls test makes it);
# each class in an entry of its own, so the locked keyring and the held lock stay in theirs.
if(TAVLIN_TEST_HOOKS AND TARGET tavlin-headless)
  foreach(suite AgentsPageTest BusyTest LockedKeyringTest)
    add_corvane_test(agents_page_${suite}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run-with-keyring /usr/bin/python3
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/agents/agents_page_e2e.py $<TARGET_FILE:tavlin-headless>
        $<TARGET_FILE:tavlin-session-probe> ${suite}
      TIMEOUT 300)
  endforeach()
endif()

# Agent connects against the Corvane stand-in: the route's look at the sign-in host, the
# window's answers and the deliveries to an agent's loopback listener.
if(TARGET tavlin-headless)
  add_corvane_test(agent_connect_headless
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/channel/connect_headless_test.py
      $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(agent_connect_headless PROPERTIES FAIL_REGULAR_EXPRESSION "skipped;Ran 0 tests")
endif()

# The whole road of an agent connect: a signed-out `tavlin-headless mcp` under the MCP SDK's own
# client hands its sign-in to the window of tavlin-headless through the agent channel; the test
# plays the page and the agent hears tools/list_changed. Node's packages come from tests/e2e/mcp.
if(TARGET tavlin-headless AND TAVLIN_NODE)
  add_corvane_test(agent_connect_whole_road
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/channel/whole_road_test.py
      $<TARGET_FILE:tavlin-headless> ${TAVLIN_NODE})
  set_tests_properties(agent_connect_whole_road PROPERTIES FAIL_REGULAR_EXPRESSION "skipped;Ran 0 tests")
endif()
