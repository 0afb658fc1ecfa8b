# The page shown in the window: built from web/ by Vite into this build folder's web-dist, then
# embedded into tavlin_core, brotli-compressed, as a generated source (see src/app/web_assets.hpp). The built files stay
# in the build folder, so build folders of one source tree can build at the same time.
option(TAVLIN_WEB_PAGE "Build the page in web/ with npm and embed it in the executable" ON)

set(TAVLIN_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(TAVLIN_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
# Held while web/node_modules is installed; beside the build folders, where git looks away.
set(TAVLIN_WEB_INSTALL_LOCK ${CMAKE_SOURCE_DIR}/build/web-install.lock)
# The Inter variable font, compressed to woff2 at build time (Debian's fonts-inter-variable and woff2).
set(TAVLIN_WEB_FONT_DIR ${CMAKE_BINARY_DIR}/web-font)
# The origins of the maker's hosts the page talks to: TAVLIN_PAGE_SETTINGS, written by
# config/settings.cmake.
set(TAVLIN_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
# The source is rewritten only when the page changed, so the stamp tells the build it ran.
set(TAVLIN_WEB_STAMP ${CMAKE_BINARY_DIR}/generated/web_assets-${TAVLIN_WEB_PAGE}.stamp)

# The build's own tool that compresses the page's files into that source.
pkg_check_modules(BROTLI_ENCODER REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(tavlin-page-pack ${CMAKE_SOURCE_DIR}/cmake/tools/page_pack.cpp)
target_link_libraries(tavlin-page-pack PRIVATE PkgConfig::BROTLI_ENCODER)

if(TAVLIN_WEB_PAGE)
  if(NOT TAVLIN_NPM)
    message(FATAL_ERROR
      "TAVLIN_WEB_PAGE is ON but no usable Node.js and npm were found. Run scripts/setup, which "
      "installs them, or configure with -DTAVLIN_WEB_PAGE=OFF to build without the page: the "
      "headless tests do not need it, but the window then shows nothing.")
  endif()
  find_program(TAVLIN_WOFF2_COMPRESS woff2_compress)
  if(NOT TAVLIN_WOFF2_COMPRESS OR NOT EXISTS /usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf)
    message(FATAL_ERROR "The page embeds the Inter variable font, made with woff2_compress: run scripts/setup, "
      "which installs fonts-inter-variable and woff2.")
  endif()
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${TAVLIN_WEB_DIR}/src/*)
  add_custom_command(OUTPUT ${TAVLIN_WEB_STAMP}
    BYPRODUCTS ${TAVLIN_WEB_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -DNPM=${TAVLIN_NPM} -DNODE_DIR=${TAVLIN_NODE_DIR} -DWEB_DIR=${TAVLIN_WEB_DIR} -DOUT_DIR=${TAVLIN_WEB_DIST}
            -DINSTALL_LOCK=${TAVLIN_WEB_INSTALL_LOCK} -DFONT_DIR=${TAVLIN_WEB_FONT_DIR}
            -DPAGE_SETTINGS=${TAVLIN_PAGE_SETTINGS} -P ${CMAKE_SOURCE_DIR}/cmake/build_web_page.cmake
    COMMAND tavlin-page-pack ${TAVLIN_WEB_DIST} ${TAVLIN_WEB_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -E touch ${TAVLIN_WEB_STAMP}
    DEPENDS ${web_sources}
            ${TAVLIN_WEB_DIR}/index.html ${TAVLIN_WEB_DIR}/package.json ${TAVLIN_WEB_DIR}/package-lock.json
            ${TAVLIN_WEB_DIR}/tsconfig.json ${TAVLIN_WEB_DIR}/vite.config.ts ${TAVLIN_DANGER_RULES} ${TAVLIN_PAGE_SETTINGS}
            ${CMAKE_SOURCE_DIR}/cmake/build_web_page.cmake ${CMAKE_SOURCE_DIR}/cmake/npm_install.cmake
            tavlin-page-pack
    COMMENT "Building the page in web/ and embedding it"
    VERBATIM)
else()
  message(STATUS "TAVLIN_WEB_PAGE is OFF: the executable carries no page and the window shows nothing")
  add_custom_command(OUTPUT ${TAVLIN_WEB_STAMP}
    BYPRODUCTS ${TAVLIN_WEB_ASSETS_CPP}
    COMMAND tavlin-page-pack ${TAVLIN_WEB_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -E touch ${TAVLIN_WEB_STAMP}
    DEPENDS tavlin-page-pack
    COMMENT "Embedding no page"
    VERBATIM)
endif()

target_sources(tavlin_core PRIVATE ${TAVLIN_WEB_ASSETS_CPP} ${TAVLIN_WEB_STAMP})
