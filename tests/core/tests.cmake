# ---- The application's own files as something else finds them --------------------------------
# A named pipe or a link in a file's place, and the temporary files of a writer killed half-way,
# through tavlin-headless's JSON lines.
if(TARGET tavlin-headless)
  add_test(NAME own_files_headless
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/own_files_headless_test.py
      $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(own_files_headless PROPERTIES TIMEOUT 300)
endif()
