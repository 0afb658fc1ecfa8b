# ---- Another process of this computer against the program's sockets, files and console --------
# Attacker processes of the same user and of another uid (setpriv to nobody) against the agent
# channel, the data folders, the terminal's per-server agent sockets and the door; a hostile
# server's words against the person's console.
if(TAVLIN_TEST_HOOKS)
  include(${CMAKE_CURRENT_LIST_DIR}/../../corvane/tests.cmake)
  add_corvane_test(escape_vault_words
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/escape_vault_words_e2e.py $<TARGET_FILE:tavlin-vault>
    TIMEOUT 180)
  set_tests_properties(escape_vault_words PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  # The widget's bytes for each paste, through terminal_write into a local bash tab.
  if(TARGET tavlin-headless)
    add_corvane_test(escape_paste_shell
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/escape_paste_shell_test.py $<TARGET_FILE:tavlin-headless>
      TIMEOUT 240)
    set_tests_properties(escape_paste_shell PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endif()
endif()

# The agent channel answers sockets of this user only, and a start nobody finishes keeps no one out.
if(TARGET tavlin-headless)
  add_test(NAME channel_other_user
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../run-with-keyring /usr/bin/python3
      ${CMAKE_CURRENT_LIST_DIR}/channel_other_user_test.py $<TARGET_FILE:tavlin-headless>)
  set_tests_properties(channel_other_user PROPERTIES TIMEOUT 240 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    FAIL_REGULAR_EXPRESSION "skipped")
endif()

# A paste cannot end the bracketed paste it is sent in: the page's widget with the shared cases.
if(TAVLIN_NODE AND TAVLIN_NPM)
  add_test(NAME escape_terminal_paste COMMAND /usr/bin/python3 ${TAVLIN_VITEST} src/terminal/widget.test.ts)
  set_tests_properties(escape_terminal_paste PROPERTIES TIMEOUT 300 WORKING_DIRECTORY ${TAVLIN_WEB_DIR}
    FAIL_REGULAR_EXPRESSION "No test files found")
endif()

# The application's folders against another uid, and the door of a home too deep for a socket.
if(TARGET tavlin-headless)
  add_test(NAME files_folders_door
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/files_folders_door_test.py $<TARGET_FILE:tavlin-headless>
      ${TAVLIN_API_HOST})
  set_tests_properties(files_folders_door PROPERTIES TIMEOUT 240 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
