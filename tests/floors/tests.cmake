# ---- The floors of src/: no include points up the order of the folders ------------------------
add_test(NAME floors
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/floors/check_floors.py ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(floors PROPERTIES TIMEOUT 60)
# The check itself, on a copy of src/ with an upward include planted and on trees of one include.
add_test(NAME floors_check
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/floors/check_floors_test.py ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(floors_check PROPERTIES TIMEOUT 120)

# ---- The floors of the page: web/src's imports follow the order its README writes, no circle ----
add_test(NAME page_floors
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/floors/check_page_floors.py ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(page_floors PROPERTIES TIMEOUT 60)
# The check itself, on a copy of web/ with an import of the shell planted and on trees of one import.
add_test(NAME page_floors_check
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/floors/check_page_floors_test.py ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(page_floors_check PROPERTIES TIMEOUT 120)
