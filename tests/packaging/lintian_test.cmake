# Builds the .deb from this build and checks it with lintian, as Debian's tools judge a package:
# no tag at all, neither an error (a copyright file, a changelog, a maintainer with an address, …)
# nor a warning (a manual page for each program, no ldconfig calls for a package that puts no
# library on the search path, …).
#
# cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -P lintian_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/scratch_dir.cmake)
require_scratch_dir()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "packaging: cpack made ${count} packages (${status}):\n${output}")
endif()

# The libraries the program loads by name only when it first needs them are dependencies too:
# dpkg-shlibdeps, which reads what the program links, cannot name them.
execute_process(COMMAND dpkg-deb --field ${debs} Depends
  RESULT_VARIABLE status OUTPUT_VARIABLE depends ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packaging: dpkg-deb could not read the package's Depends (${status}): ${errors}")
endif()
foreach(package IN ITEMS libnotify4 libcurl4 libidn2-0 libssl3 libpcre2-8-0)
  if(NOT depends MATCHES "(^|[ ,|])${package}([ ,]|$)")
    message(FATAL_ERROR "packaging: the package does not depend on ${package}: ${depends}")
  endif()
endforeach()

# Root is warned about, not refused; the package is judged the same.
execute_process(COMMAND lintian --tag-display-limit 0 ${debs}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}")
if(output MATCHES "(^|\n)[EWIPX]: ")
  message(FATAL_ERROR "packaging: lintian has something to say about ${debs}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packaging: lintian failed (${status}): ${errors}")
endif()
# The staged package is as large as the program: nothing of it stays once it is judged.
file(REMOVE_RECURSE ${WORK_DIR})
