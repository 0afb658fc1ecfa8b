# cmake -DNPM=<npm> -DNODE_DIR=<folder of the node to run it on> -DDIR=<folder with package.json>
#       -DINSTALL_LOCK=<file> -P npm_install.cmake
# (or include()d by another script with those variables set)
# Installs the folder's packages with `npm ci` when node_modules is missing or older than
# package-lock.json. Several build folders share the one node_modules, so only one of them
# installs at a time, under INSTALL_LOCK (a file of its own outside node_modules: npm ci removes
# that folder, and locking truncates the file locked).
file(LOCK ${INSTALL_LOCK} GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "the packages of ${DIR} could not be locked for installing (${INSTALL_LOCK}): ${locked}")
endif()
# Looked at under the lock, so a build that waited sees what the one before it installed.
set(installed ${DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${NODE_DIR}:$ENV{PATH}" ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR} (${status})")
  endif()
endif()
file(LOCK ${INSTALL_LOCK} RELEASE)
