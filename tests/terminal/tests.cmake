# ---- Terminals: whole-program checks --------------------------------------------------------------
# The host-trust page commands through tavlin-headless.
add_test(NAME host_trust_headless
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/host_trust_headless_test.py $<TARGET_FILE:tavlin-headless>)
set_tests_properties(host_trust_headless PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# Host trust from the window to a real server: tavlin-headless paired with the stand-in, inside the
# SSH fixture whose sshd reads /etc/ssh/sshd_config and whose tvz-sudo uses sudo with a password.
if(TAVLIN_TEST_HOOKS)
  add_test(NAME host_trust_flow_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture --host-trust
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/host_trust_flow_test.py $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(host_trust_flow_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "Ran 0 tests;skipped")
endif()

# Local shells and the terminal status from the window: tavlin-headless paired with the stand-in.
if(TAVLIN_TEST_HOOKS)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(terminal_headless_corvane
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/terminal_headless_test.py $<TARGET_FILE:tavlin-headless>
    TIMEOUT 240)
  # The locked report at start-up: a second run on the home of a paired first one, whose device key
  # is in a private keyring.
  add_corvane_test(terminal_start_locked_corvane
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_LIST_DIR}/../e2e/terminal_start_locked_test.py $<TARGET_FILE:tavlin-headless>
    TIMEOUT 240)
  # A run outside the private keyring skips its one test: that is a failure here.
  set_tests_properties(terminal_start_locked_corvane PROPERTIES FAIL_REGULAR_EXPRESSION "Ran 0 tests;skipped")
endif()

# SSH tabs and "Use Zuzid for ssh in my terminal" against the fixture's sshd, which trusts the
# stand-in's certificates.
if(TAVLIN_TEST_HOOKS)
  add_test(NAME ssh_tab_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/terminal/ssh_tab_test.py $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(ssh_tab_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "Ran 0 tests;skipped")
endif()

# The terminal relay: tavlin-headless's relay socket at the stand-in's relay end, whose viewers
# join, check the signed hello and talk through sealed frames.
if(TAVLIN_TEST_HOOKS)
  add_corvane_test(relay_headless_corvane
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/relay/relay_headless_test.py $<TARGET_FILE:tavlin-headless>
    TIMEOUT 240)
endif()
