# ---- The program's modules: command modes without the desktop's nor GLib's libraries, the
# modules' lookup. Runs the built programs (and copies of them laid out as a build folder and an
# installation) in a home of their own and without a display.
set(TAVLIN_MODULE_CHECK_HEADLESS "")
if(TARGET tavlin-headless)
  set(TAVLIN_MODULE_CHECK_HEADLESS $<TARGET_FILE:tavlin-headless>)
endif()
add_test(NAME desktop_module
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/desktop_module_check.py
    $<TARGET_FILE:tavlin-vault> $<TARGET_FILE:tavlin-desktop> $<TARGET_FILE:tavlin-glib> ${TAVLIN_MODULE_CHECK_HEADLESS})
set_tests_properties(desktop_module PROPERTIES TIMEOUT 300)
