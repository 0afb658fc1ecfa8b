# ---- The desktop module: command modes without the desktop's libraries, the module's lookup --
# Runs the built program (and copies of it laid out as a build folder and an installation) in a
# home of its own and without a display.
add_test(NAME desktop_module
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/desktop_module_check.py
    $<TARGET_FILE:tavlin-vault> $<TARGET_FILE:tavlin-desktop>)
set_tests_properties(desktop_module PROPERTIES TIMEOUT 300)
