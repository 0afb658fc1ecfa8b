# ---- Two runs of the desktop face on one home folder, and a locked keyring -------------------
# Both runs share a private gnome-keyring (tests/run-with-keyring), as two sessions of one person
# share theirs; tests/e2e/fake_prompter.py answers the keyring's unlock prompts. A run that skips a
# case or runs none has not tested them: fail it.
if(TARGET tavlin-headless)
  add_test(NAME sealed_stores_headless
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sealed_stores_headless_test.py $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(sealed_stores_headless PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "skipped;Ran 0 tests")
endif()
