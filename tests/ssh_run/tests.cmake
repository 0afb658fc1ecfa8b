# ---- ssh_run: the unit suites run with tavlin_tests; here the whole-program check ----------------
# tavlin_ssh_run_e2e runs the ssh_run tool's dispatcher with the real credential client against the
# SSH fixture's sshd (with tvz-dock, a login in the group docker) and its Corvane stand-in, with
# tavlin-vault as the askpass program of the runs.
if(TAVLIN_TEST_HOOKS)
  add_executable(tavlin_ssh_run_e2e ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh_run/ssh_run_e2e.cpp)
  target_compile_options(tavlin_ssh_run_e2e PRIVATE -Wall -Wextra -Wpedantic)
  target_include_directories(tavlin_ssh_run_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(tavlin_ssh_run_e2e PRIVATE tavlin_core tavlin_test_guard GTest::gtest GTest::gtest_main)
  tavlin_link_glib(tavlin_ssh_run_e2e)
  add_test(NAME ssh_run_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture --dock
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin_ssh_run_e2e> --copy $<TARGET_FILE:tavlin-vault>
      --copy $<TARGET_FILE:tavlin-glib> -- $<TARGET_FILE:tavlin_ssh_run_e2e>)
  set_tests_properties(ssh_run_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;GTEST_FILTER=-*.Bench:SshRunJumpE2E.*"
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
  # The same program against a server reached only through a jump host.
  add_test(NAME ssh_run_jump_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture --jump
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin_ssh_run_e2e> --copy $<TARGET_FILE:tavlin-vault>
      --copy $<TARGET_FILE:tavlin-glib> -- $<TARGET_FILE:tavlin_ssh_run_e2e>)
  set_tests_properties(ssh_run_jump_e2e PROPERTIES TIMEOUT 300
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;GTEST_FILTER=SshRunJumpE2E.*-*Bench*"
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
  # Runs with secrets in their environment and secrets sent into env files, through the dispatcher
  # (a jump host, and tvz-owner's files written through sudo).
  add_ssh_fixture_gtest(env_run_e2e ../ssh_run/env_run_e2e.cpp FIXTURE --jump --env-files)
  set_tests_properties(env_run_e2e PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;GTEST_FILTER=-*.Bench")
endif()

# The "ssh" mode's run of a stored server as a person types it: the real tavlin-vault, signed in
# as the MCP bridge is, against the same sshd and stand-in (ask, approval, exit codes, a Corvane
# without the execute door).
if(TAVLIN_TEST_HOOKS AND TARGET tavlin-headless AND TARGET tavlin-session-probe)
  add_test(NAME ssh_item_cli_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-vault> --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-session-probe>
      --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh_run/ssh_item_cli_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(ssh_item_cli_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "FAIL ")

  # The window's "Send to a server": tavlin-headless signed in, the person's tap while it waits.
  add_test(NAME send_to_server_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture --env-files
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-session-probe>
      --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/send_to_server_e2e.py
      --probe $<TARGET_FILE:tavlin-session-probe> --headless $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(send_to_server_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "FAIL ")
endif()

# ssh_run's main road as an agent application drives it: the MCP SDK's client starts tavlin-vault mcp
# as tvz-client, signed in at the stand-in, against the same sshd (tools/list, the ask, the tap, the
# run, redaction, SIGTERM during a run). Its packages are the MCP tests' (tests/e2e/mcp).
if(TAVLIN_TEST_HOOKS AND TAVLIN_NODE AND TARGET tavlin-headless AND TARGET tavlin-session-probe
   AND TARGET mcp_e2e_packages)
  add_test(NAME ssh_run_mcp_road_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture --dock
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-vault> --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-session-probe>
      --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh_run/mcp_road_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless> --node ${TAVLIN_NODE})
  set_tests_properties(ssh_run_mcp_road_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
