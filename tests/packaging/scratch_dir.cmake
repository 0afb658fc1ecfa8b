# The scratch folder a packaging test empties and fills: it must be a folder of its own inside the
# build tree, so that a wrong or missing -DWORK_DIR can never remove anything else.
function(require_scratch_dir)
  set(refused "packaging: WORK_DIR (${WORK_DIR}) must be a folder inside the build (${BUILD_DIR})")
  if(NOT WORK_DIR OR NOT BUILD_DIR)
    message(FATAL_ERROR "${refused}")
  endif()
  cmake_path(IS_ABSOLUTE WORK_DIR absolute)
  cmake_path(IS_PREFIX BUILD_DIR "${WORK_DIR}" NORMALIZE inside)
  cmake_path(COMPARE "${WORK_DIR}" EQUAL "${BUILD_DIR}" same)
  if(NOT absolute OR NOT inside OR same)
    message(FATAL_ERROR "${refused}")
  endif()
endfunction()
