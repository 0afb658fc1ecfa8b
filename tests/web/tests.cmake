# The page's own unit tests under Node with vitest (jsdom where a test draws), through the Python
# test guard like the page twin's. The registry's argument keys come from a small program, so the
# page's client is checked against the commands it calls.
add_executable(tavlin-registry-keys ${CMAKE_CURRENT_LIST_DIR}/registry_keys.cpp)
target_compile_options(tavlin-registry-keys PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(tavlin-registry-keys PRIVATE tavlin_core)

if(TAVLIN_NODE AND TAVLIN_NPM)
  add_test(NAME page_units COMMAND /usr/bin/python3 ${TAVLIN_VITEST} --dir src --exclude "**/terminal/**")
  set_tests_properties(page_units PROPERTIES TIMEOUT 300 WORKING_DIRECTORY ${TAVLIN_WEB_DIR}
    ENVIRONMENT "TAVLIN_REGISTRY_KEYS=$<TARGET_FILE:tavlin-registry-keys>;TAVLIN_PAGE_SETTINGS=${TAVLIN_PAGE_SETTINGS}"
    FAIL_REGULAR_EXPRESSION "No test files found")
  # The terminal view, its widget's rules and the assistant panel, on fake clocks.
  add_test(NAME terminal_page COMMAND /usr/bin/python3 ${TAVLIN_VITEST} src/terminal/terminal_page.test.ts
    src/terminal/terminal_view.test.ts)
  set_tests_properties(terminal_page PROPERTIES TIMEOUT 300 WORKING_DIRECTORY ${TAVLIN_WEB_DIR}
    FAIL_REGULAR_EXPRESSION "No test files found")
endif()
