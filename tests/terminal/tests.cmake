# ---- Terminals: whole-program checks --------------------------------------------------------------
# The host-trust page commands through tavlin-headless.
add_test(NAME host_trust_headless
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../e2e/host_trust_headless_test.py $<TARGET_FILE:tavlin-headless>)
set_tests_properties(host_trust_headless PROPERTIES TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
