# cmake -DNPM=<npm> -DWEB_DIR=<web> -P build_web_page.cmake
# Installs the page's packages when node_modules is missing or older than the lock file, then
# builds the page into WEB_DIR/dist.
set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (${status})")
  endif()
endif()
execute_process(COMMAND ${NPM} run --silent build WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the page's build failed in ${WEB_DIR} (${status})")
endif()
