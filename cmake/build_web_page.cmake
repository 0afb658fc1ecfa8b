# cmake -DNPM=<npm> -DNODE_DIR=<folder of the node to run it on> -DWEB_DIR=<web> -DOUT_DIR=<dir> -DINSTALL_LOCK=<file>
#       -DFONT_DIR=<dir> -DPAGE_SETTINGS=<json> -P build_web_page.cmake
# Installs the page's packages when node_modules is missing or older than package-lock.json, then
# builds the page into OUT_DIR, emptied first. Each build folder builds into a folder of its own,
# so two builds at once never empty the files the other is embedding; node_modules is shared by
# them all and installed by one build at a time (npm_install.cmake). The page's font is compressed
# into FONT_DIR, and the hosts it talks to are read from PAGE_SETTINGS (see web/vite.config.ts).
set(DIR ${WEB_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/npm_install.cmake)

execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${NODE_DIR}:$ENV{PATH}" "TAVLIN_FONT_DIR=${FONT_DIR}"
                        "TAVLIN_PAGE_SETTINGS=${PAGE_SETTINGS}" ${NPM} run --silent build -- --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the page's build failed in ${WEB_DIR} (${status})")
endif()
