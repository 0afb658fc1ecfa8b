# ---- SSH: the unit suites run with tavlin_tests; here the whole-program checks ------------------
# tests/e2e/ssh/fixture starts a real sshd with real login users and the Corvane stand-in in
# namespaces of its own and runs a command as its tvz-client (see its docstring); it needs root,
# as CI runs. tavlin_ssh_e2e is the SSH pieces against those peers, with tavlin-vault as the
# askpass program of its runs; later SSH suites add their own programs the same way (--copy each
# program the command runs).
if(TAVLIN_TEST_HOOKS)
  set(TAVLIN_SSH_FIXTURE ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture)

  add_executable(tavlin_ssh_e2e ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/ssh_e2e.cpp)
  target_compile_options(tavlin_ssh_e2e PRIVATE -Wall -Wextra -Wpedantic)
  target_include_directories(tavlin_ssh_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(tavlin_ssh_e2e PRIVATE tavlin_core GTest::gtest)

  add_test(NAME ssh_base_e2e
    COMMAND /usr/bin/python3 ${TAVLIN_SSH_FIXTURE}
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin_ssh_e2e> --copy $<TARGET_FILE:tavlin-vault> -- $<TARGET_FILE:tavlin_ssh_e2e>)
  # A run that selects no test or skips one has not tested the peers: fail it.
  set_tests_properties(ssh_base_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
endif()

# Host trust's server step against the fixture's sshd reading /etc/ssh/sshd_config, with sudo.
if(TAVLIN_TEST_HOOKS)
  add_executable(tavlin_host_trust_e2e ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/host_trust_e2e.cpp)
  target_compile_options(tavlin_host_trust_e2e PRIVATE -Wall -Wextra -Wpedantic)
  target_include_directories(tavlin_host_trust_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(tavlin_host_trust_e2e PRIVATE tavlin_core GTest::gtest GTest::gtest_main)
  add_test(NAME ssh_host_trust_e2e
    COMMAND /usr/bin/python3 ${TAVLIN_SSH_FIXTURE} --host-trust --jump
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin_host_trust_e2e> --copy $<TARGET_FILE:tavlin-vault> -- $<TARGET_FILE:tavlin_host_trust_e2e>)
  set_tests_properties(ssh_host_trust_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
endif()

# The remote scripts of agent runs (sudo, background, env runs, env files) over a real ssh.
if(TAVLIN_TEST_HOOKS)
  add_executable(tavlin_ssh_run_scripts_e2e ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/ssh_run_scripts_e2e.cpp)
  target_compile_options(tavlin_ssh_run_scripts_e2e PRIVATE -Wall -Wextra -Wpedantic)
  target_include_directories(tavlin_ssh_run_scripts_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(tavlin_ssh_run_scripts_e2e PRIVATE tavlin_core GTest::gtest GTest::gtest_main)
  add_test(NAME ssh_run_scripts_e2e
    COMMAND /usr/bin/python3 ${TAVLIN_SSH_FIXTURE} --host-trust
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin_ssh_run_scripts_e2e> -- $<TARGET_FILE:tavlin_ssh_run_scripts_e2e>)
  set_tests_properties(ssh_run_scripts_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
endif()
