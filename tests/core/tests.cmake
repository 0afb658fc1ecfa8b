# ---- The application's own files as something else finds them --------------------------------
# A named pipe or a link in a file's place, and the temporary files of a writer killed half-way,
# through tavlin-headless's JSON lines.
if(TARGET tavlin-headless)
  add_test(NAME own_files_headless
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/own_files_headless_test.py
      $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(own_files_headless PROPERTIES TIMEOUT 300)
endif()

# ---- The HTTP clients where libcurl cannot be loaded ------------------------------------------
# The library's file is covered by an empty one in a mount namespace of the test's own (root, as
# the whole-program tests are run), so every load of it fails there and nowhere else.
add_test(NAME curl_absent
  COMMAND unshare --mount --propagation private --
    /bin/sh -c "mount --bind /dev/null \"$0\" && exec \"$@\""
    ${CURL_LIBDIR}/libcurl.so.4 $<TARGET_FILE:tavlin_tests> --gtest_filter=CurlAbsent.*)
tavlin_wrapped_tests(CurlAbsent.*)
# A run that selects no test or skips one has not tested anything: fail it.
set_tests_properties(curl_absent PROPERTIES TIMEOUT 120 ENVIRONMENT TAVLIN_TEST_CURL_HIDDEN=1
  FAIL_REGULAR_EXPRESSION "Running 0 tests;\\[  SKIPPED \\]")
