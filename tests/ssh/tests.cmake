# ---- SSH: the unit suites run with tavlin_tests; here the whole-program checks ------------------
# tests/e2e/ssh/fixture starts a real sshd with real login users and the Corvane stand-in in
# namespaces of its own and runs a command as its tvz-client (see its docstring); it needs root,
# as CI runs. tavlin_ssh_e2e is the SSH pieces against those peers, with tavlin-vault as the
# askpass program of its runs; later SSH suites add their own programs the same way (--copy each
# program the command runs).
if(TAVLIN_TEST_HOOKS)
  set(TAVLIN_SSH_FIXTURE ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture)

  # add_ssh_fixture_gtest(<test name> <source under tests/e2e/ssh> [OWN_MAIN] [ALONE] [FIXTURE <options...>])
  # Builds tavlin_<source's stem> and runs it inside the fixture (with the fixture's options) as
  # tvz-client, tavlin-vault copied beside it unless ALONE. A run that selects no test or skips one has not
  # tested the peers: it fails.
  function(add_ssh_fixture_gtest name source)
    cmake_parse_arguments(ARG "OWN_MAIN;ALONE" "" "FIXTURE" ${ARGN})
    get_filename_component(stem ${source} NAME_WE)
    set(target tavlin_${stem})
    add_executable(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../e2e/ssh/${source})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
    if(ARG_OWN_MAIN)
      target_link_libraries(${target} PRIVATE tavlin_core tavlin_test_guard GTest::gtest)
    else()
      target_link_libraries(${target} PRIVATE tavlin_core tavlin_test_guard GTest::gtest GTest::gtest_main)
    endif()
    tavlin_link_glib(${target})
    set(copies --copy $<TARGET_FILE:${target}>)
    if(NOT ARG_ALONE)
      list(APPEND copies --copy $<TARGET_FILE:tavlin-vault> --copy $<TARGET_FILE:tavlin-glib>)
    endif()
    add_test(NAME ${name}
      COMMAND /usr/bin/python3 ${TAVLIN_SSH_FIXTURE} ${ARG_FIXTURE}
        --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
        ${copies} -- $<TARGET_FILE:${target}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
      FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
  endfunction()

  # The SSH pieces against those peers, with tavlin-vault as the askpass program of their runs.
  add_ssh_fixture_gtest(ssh_base_e2e ssh_e2e.cpp OWN_MAIN)
  # Host trust's server step against the fixture's sshd reading /etc/ssh/sshd_config, with sudo.
  add_ssh_fixture_gtest(ssh_host_trust_e2e host_trust_e2e.cpp FIXTURE --host-trust --jump)
  # The remote scripts of agent runs (sudo, background, env runs, env files) over a real ssh.
  add_ssh_fixture_gtest(ssh_run_scripts_e2e ssh_run_scripts_e2e.cpp ALONE FIXTURE --host-trust)
  # ssh_run with elevate "sudo" through the tool: logins whose sudo asks a password, and none.
  add_ssh_fixture_gtest(ssh_run_sudo_e2e ../ssh_run/sudo_e2e.cpp FIXTURE --sudo-logins)
  set_tests_properties(ssh_run_sudo_e2e PROPERTIES
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;GTEST_FILTER=-*NoSudo*:*.Bench")
  # The same program on a machine without sudo.
  add_test(NAME ssh_run_no_sudo_e2e
    COMMAND /usr/bin/python3 ${TAVLIN_SSH_FIXTURE} --sudo-logins --no-sudo
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin_sudo_e2e> --copy $<TARGET_FILE:tavlin-vault>
      --copy $<TARGET_FILE:tavlin-glib> -- $<TARGET_FILE:tavlin_sudo_e2e>)
  set_tests_properties(ssh_run_no_sudo_e2e PROPERTIES TIMEOUT 300
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;GTEST_FILTER=*NoSudo*"
    FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
  # Background runs and ssh_run_status through the tool.
  add_ssh_fixture_gtest(ssh_run_background_e2e ../ssh_run/background_e2e.cpp)
  # Host keys of ssh_run: pins, known_hosts lines and the refusals' sentences.
  add_ssh_fixture_gtest(ssh_run_host_keys_e2e ../ssh_run/host_keys_e2e.cpp)
endif()

# What one start of the signer and of the "ssh" mode asks of Corvane, counted in the stand-in's log.
if(TAVLIN_TEST_HOOKS AND TARGET tavlin-headless AND TARGET tavlin-session-probe)
  add_test(NAME ssh_start_requests_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/fixture
      --sign-in-host ${TAVLIN_SIGN_IN_HOST} --api-host ${TAVLIN_API_HOST} --vault-web-host ${TAVLIN_VAULT_WEB_HOST}
      --copy $<TARGET_FILE:tavlin-vault> --copy $<TARGET_FILE:tavlin-headless> --copy $<TARGET_FILE:tavlin-session-probe>
      --copy $<TARGET_FILE:tavlin-glib>
      -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/ssh/start_requests_e2e.py
      --vault $<TARGET_FILE:tavlin-vault> --probe $<TARGET_FILE:tavlin-session-probe>
      --headless $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(ssh_start_requests_e2e PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "FAIL ")
endif()
