# The Node.js and npm that build the page and run the MCP tests. scripts/node-tools/install makes
# the choice (the system's node when it is recent enough, else the pinned one it installs into
# build/tools), so setup and the build cannot disagree on it. npm itself is the system's; it is run
# with the chosen node first on PATH, and so are the page's own tools.
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/node-tools/install
  OUTPUT_VARIABLE TAVLIN_NODE_DIR ERROR_VARIABLE node_tools_error RESULT_VARIABLE node_tools_status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(TAVLIN_NPM_PROGRAM npm)
if(node_tools_status EQUAL 0 AND TAVLIN_NPM_PROGRAM)
  set(TAVLIN_NODE ${TAVLIN_NODE_DIR}/node)
  set(TAVLIN_NPM ${TAVLIN_NPM_PROGRAM})
  message(STATUS "Node.js for the page and the MCP tests: ${TAVLIN_NODE}")
else()
  unset(TAVLIN_NODE)
  unset(TAVLIN_NPM)
  unset(TAVLIN_NODE_DIR)
  message(WARNING "No usable Node.js and npm (${node_tools_error}): run scripts/setup, which installs them")
endif()
