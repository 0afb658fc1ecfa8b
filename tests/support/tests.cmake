# ---- The guards that keep tests off the person's files ---------------------------------------
# The Python guard's own cases, and that every CTest entry runs its Python scripts with the guard
# imported, its gtest programs with the guard linked and the rest through run_guard.py.
add_test(NAME test_guards
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_guard_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(test_guards PROPERTIES TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# A slice of the unit suites and a whole-program test with HOME and the passwd home on folders of
# sentinel files, which must come out byte for byte as they went in.
if(TARGET tavlin-headless)
  add_test(NAME home_sentinels
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/sentinel_home_check.py
      $<TARGET_FILE:tavlin_tests> $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(home_sentinels PROPERTIES TIMEOUT 600 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
