# Attackers of the person's own user and of another one read the memory of this program's
# processes from their first moment (tests/e2e/attack/mem_attacker.py) and find no canary: a
# bridge's answers from the door, an askpass exchange's password, a line the application read. They
# run as uid 65534 through setpriv, so the tests need root to start them.
if(TARGET tavlin-headless)
  add_test(NAME mem_attack
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/mem_attack_test.py $<TARGET_FILE:tavlin-headless>
      $<TARGET_FILE:tavlin-vault> ${TAVLIN_API_HOST})
  set_tests_properties(mem_attack PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# A bridge whose environment names code for OpenSSL, GIO, gconv, GTK or gdk-pixbuf to load is no
# bridge of the application's; the OpenSSL provider that shows it is built by the test (gcc).
if(TARGET tavlin-headless)
  add_test(NAME env_door
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/env_door_test.py $<TARGET_FILE:tavlin-headless>
      ${TAVLIN_API_HOST})
  set_tests_properties(env_door PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# A run of a stored server as the fixture's tvz-client: a thief of that user reads no password from
# the run's processes, and a run under strace -f is given no password and says why.
if(TAVLIN_TEST_HOOKS AND TARGET tavlin-headless AND TARGET tavlin-session-probe)
  add_test(NAME trace_run_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../ssh/fixture
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-vault> --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-session-probe>
      --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/trace_run_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(trace_run_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "FAIL ")
endif()

# A process of the person's user traces the open keepers of the application and of a bridge, makes
# them fork and ask the door, and opens their standard streams through /proc: nothing passes, and
# the streams are not there.
if(TARGET tavlin-headless)
  add_test(NAME keeper_attack
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/keeper_attack_test.py $<TARGET_FILE:tavlin-headless>
      $<TARGET_FILE:tavlin-vault> ${TAVLIN_API_HOST})
  set_tests_properties(keeper_attack PROPERTIES TIMEOUT 240 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
