# What `cmake --install` lays down and the .deb CPack builds from it:
#   bin/tavlin-vault                                      the application and its command modes
#   bin/tavlin-sign -> tavlin-vault                       the same program, told apart by its name
#   lib/tavlin-zuzid/modules/tavlin-desktop.so            the desktop face, loaded when the app starts
#   lib/tavlin-zuzid/modules/tavlin-glib.so               key store, screen lock, owner check, Unicode data:
#                                                         loaded when first used
#   lib/tavlin-zuzid/modules/speech/libflite*.so.1        the flite names WebKit links, opened before the
#                                                         desktop module: the system's flite is loaded
#                                                         only when the page first speaks
#   share/applications/ai.tavlin.vault.desktop            how a person starts the tray application
#   share/icons/hicolor/128x128/apps/ai.tavlin.vault.png  its icon (also the windows' icon)
#   share/polkit-1/actions/ai.tavlin.vault.policy         the action the owner check asks polkit for
#   share/man/man1/tavlin-vault.1.gz, tavlin-sign.1.gz     the manual pages of the program and the signer
#   share/doc/tavlin-vault/copyright, changelog.gz        what Debian's tools expect of every package
# The .deb: `cmake --preset release && cmake --build --preset release --target package`.
include(GNUInstallDirs)

install(TARGETS tavlin-vault RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program finds them from its own place (TAVLIN_MODULE_DIR_FROM_PROGRAM).
install(TARGETS tavlin-desktop tavlin-glib LIBRARY DESTINATION ${TAVLIN_MODULE_DIR})
if(TAVLIN_SPEECH_LIBRARIES)
  install(TARGETS ${TAVLIN_SPEECH_LIBRARIES} LIBRARY DESTINATION ${TAVLIN_MODULE_DIR}/speech)
endif()

# A relative link made once in the build folder; installing copies the link, not the program.
file(CREATE_LINK tavlin-vault ${CMAKE_BINARY_DIR}/tavlin-sign SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/tavlin-sign DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/data/ai.tavlin.vault.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/ai.tavlin.vault.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps)
install(FILES ${CMAKE_SOURCE_DIR}/data/ai.tavlin.vault.policy
  DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

set(TAVLIN_PACKAGE_MAINTAINER "Tavlin <support@tavlin.ai>")
# The changelog is compressed as Debian's policy has it: gzip -9, with no name or time inside.
configure_file(${CMAKE_SOURCE_DIR}/data/changelog.in ${CMAKE_BINARY_DIR}/package-doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package-doc/changelog.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/package-doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/package-doc/changelog
  COMMENT "Compressing the package's changelog"
  VERBATIM)
# The manual pages, compressed the same way.
set(TAVLIN_MAN_PAGES)
foreach(page tavlin-vault.1 tavlin-sign.1)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package-doc/${page}.gz
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/data/man/${page} > ${CMAKE_BINARY_DIR}/package-doc/${page}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/data/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND TAVLIN_MAN_PAGES ${CMAKE_BINARY_DIR}/package-doc/${page}.gz)
endforeach()
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package-doc/changelog.gz ${TAVLIN_MAN_PAGES})
install(FILES ${TAVLIN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/data/copyright ${CMAKE_BINARY_DIR}/package-doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavlin-vault)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlin-vault)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tavlin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tavlin Zuzid for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
  "Lets AI agents and local programs use a person's secrets\nwithout handing the secrets to them.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tavlin-vault)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVLIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://${TAVLIN_SIGN_IN_HOST})
# The libraries' packages come from dpkg-shlibdeps, which reads the program and both modules (the
# GLib module's GLib, GIO and libsecret among them); the rest are programs we start or talk to:
# xdg-open for the opener, a session bus for single instance, tray and lock signals, and the
# libraries loaded by name when first needed, which dpkg-shlibdeps cannot see: libnotify for the
# first notification, libcurl for the first HTTP call (from 7.85, which has the protocol list
# option the HTTP clients restrict themselves with), libidn2 for the first international host
# name, libcrypto (libssl3's, libssl3t64's where time_t became 64 bits) for the first hash,
# signature or seal, and PCRE2 for the first regular expression.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "dbus, xdg-utils, libnotify4, libcurl4 (>= 7.85.0), libidn2-0, libssl3 | libssl3t64, libpcre2-8-0")
# A Secret Service for the keys (GNOME's or KDE's) and polkit for the owner check.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | libkf5wallet-bin, polkitd")
include(CPack)
