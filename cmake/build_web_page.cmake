# cmake -DNPM=<npm> -DWEB_DIR=<web> -DOUT_DIR=<dir> -DINSTALL_LOCK=<file> -P build_web_page.cmake
# Installs the page's packages when node_modules is missing or older than package-lock.json, then
# builds the page into OUT_DIR, emptied first. Each build folder builds into a folder of its own,
# so two builds at once never empty the files the other is embedding; node_modules is shared by
# them all, so it is installed by one build at a time, under INSTALL_LOCK (a file of its own:
# locking truncates the file locked, and a lock inside node_modules would go with it).
file(LOCK ${INSTALL_LOCK} GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "the page's packages could not be locked for installing (${INSTALL_LOCK}): ${locked}")
endif()
# Looked at under the lock, so a build that waited sees what the one before it installed.
set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (${status})")
  endif()
endif()
file(LOCK ${INSTALL_LOCK} RELEASE)

execute_process(COMMAND ${NPM} run --silent build -- --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the page's build failed in ${WEB_DIR} (${status})")
endif()
