# Builds the .deb from this build and checks it with lintian, as Debian's tools judge a package:
# no errors (a copyright file, a changelog, a maintainer with an address, …). Warnings are printed.
#
# cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -P lintian_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "packaging: cpack made ${count} packages (${status}):\n${output}")
endif()

# Root is warned about, not refused; the package is judged the same.
execute_process(COMMAND lintian --tag-display-limit 0 ${debs}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}")
if(output MATCHES "(^|\n)E: ")
  message(FATAL_ERROR "packaging: lintian found errors in ${debs}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packaging: lintian failed (${status}): ${errors}")
endif()
