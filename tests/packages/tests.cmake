# ---- The machine client, tavlin-vault vault, against the Corvane stand-in's machine API --------
# Its command line and credentials file through the real program, and pushes over plain HTTP on
# 127.0.0.1 and over HTTPS through the test hooks (CA file, host map).
if(TAVLIN_TEST_HOOKS)
  include(${CMAKE_CURRENT_LIST_DIR}/../corvane/tests.cmake)
  add_corvane_test(vault_push_corvane
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/vault_cli/vault_push_e2e.py $<TARGET_FILE:tavlin-vault>
    TIMEOUT 300)
  set_tests_properties(vault_push_corvane PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
