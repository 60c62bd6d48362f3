# Distribution: man pages and completion scripts generated at build time
# from the command tree, install rules, and the Debian package (CPack).
include(GNUInstallDirs)

# ---- Generated files ------------------------------------------------------

# The pages come from the same tree the program runs, so they cannot say
# anything --help does not.
add_executable(zori-mangen tools/zori-mangen.cpp)
target_link_libraries(zori-mangen PRIVATE zori_commands)

find_program(ZORI_GZIP gzip REQUIRED)
set(ZORI_MAN_DIR ${CMAKE_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${ZORI_MAN_DIR}/stamp
  COMMAND ${CMAKE_COMMAND} -DMANGEN=$<TARGET_FILE:zori-mangen> -DGZIP=${ZORI_GZIP}
          -DOUT=${ZORI_MAN_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/gen-man-pages.cmake
  DEPENDS zori-mangen ${CMAKE_SOURCE_DIR}/cmake/gen-man-pages.cmake
  COMMENT "Generating man pages"
  VERBATIM)
add_custom_target(zori-man-pages ALL DEPENDS ${ZORI_MAN_DIR}/stamp)

set(ZORI_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(ZORI_COMPLETION_FILES
    ${ZORI_COMPLETION_DIR}/bash/zori ${ZORI_COMPLETION_DIR}/zsh/_zori
    ${ZORI_COMPLETION_DIR}/fish/zori.fish)
add_custom_command(
  OUTPUT ${ZORI_COMPLETION_FILES}
  COMMAND ${CMAKE_COMMAND} -DZORI=$<TARGET_FILE:zori> -DOUT=${ZORI_COMPLETION_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/gen-completions.cmake
  DEPENDS zori ${CMAKE_SOURCE_DIR}/cmake/gen-completions.cmake
  COMMENT "Generating completion scripts"
  VERBATIM)
add_custom_target(zori-completions ALL DEPENDS ${ZORI_COMPLETION_FILES})

# Debian's documentation files: the copyright in its machine-readable form
# and the changelog, compressed as Debian wants it (gzip -9n). The licence
# is the packager's statement, so it is a setting rather than a guess.
set(ZORI_PACKAGE_MAINTAINER "zori maintainers <zori@${ZORI_PUBLIC_HOST}>" CACHE STRING
    "Maintainer field of the Debian package")
# The packaging's own revision: the package is not the upstream tree itself,
# so its changelog is changelog.Debian and its version carries "-N".
set(ZORI_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package version")
set(ZORI_PACKAGE_LICENSE "all-rights-reserved" CACHE STRING
    "Short licence name in the Debian copyright file")
set(ZORI_PACKAGE_LICENSE_FILE ${CMAKE_SOURCE_DIR}/cmake/debian/license-undecided.txt CACHE FILEPATH
    "Licence text for the Debian copyright file")
set(ZORI_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
file(READ ${ZORI_PACKAGE_LICENSE_FILE} _zori_license)
string(STRIP "${_zori_license}" _zori_license)
# Each line of the text one blank in; an empty line is written " .".
string(REGEX REPLACE "\n\n" "\n.\n" _zori_license "${_zori_license}")
string(REGEX REPLACE "\n" "\n " ZORI_PACKAGE_LICENSE_TEXT " ${_zori_license}")
configure_file(cmake/debian/copyright.in ${ZORI_DOC_DIR}/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${ZORI_DOC_DIR}/changelog.Debian @ONLY)
# The user unit names the installed zori-local: /usr/bin/zori-local in the
# package.
configure_file(cmake/debian/zori-local.service.in ${ZORI_DOC_DIR}/zori-local.service @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZORI_PACKAGE_LICENSE_FILE})
add_custom_command(
  OUTPUT ${ZORI_DOC_DIR}/changelog.Debian.gz ${ZORI_DOC_DIR}/zori-local.1.gz
  COMMAND ${ZORI_GZIP} -9nkf ${ZORI_DOC_DIR}/changelog.Debian
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/cmake/debian/zori-local.1
          ${ZORI_DOC_DIR}/zori-local.1
  COMMAND ${ZORI_GZIP} -9nkf ${ZORI_DOC_DIR}/zori-local.1
  DEPENDS ${ZORI_DOC_DIR}/changelog.Debian ${CMAKE_SOURCE_DIR}/cmake/debian/zori-local.1
  COMMENT "Compressing the changelog and the zori-local page"
  VERBATIM)
add_custom_target(zori-docs ALL DEPENDS ${ZORI_DOC_DIR}/changelog.Debian.gz
                                        ${ZORI_DOC_DIR}/zori-local.1.gz)

# ---- Install --------------------------------------------------------------

# zsh reads share/zsh/site-functions under its own prefix and /usr/local,
# but Debian's zsh reads /usr/share/zsh/vendor-completions for packages.
if(NOT DEFINED ZORI_ZSH_COMPLETION_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(ZORI_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(ZORI_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
endif()

install(TARGETS zori RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZORI_COMPLETION_DIR}/bash/zori
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${ZORI_COMPLETION_DIR}/zsh/_zori DESTINATION ${ZORI_ZSH_COMPLETION_DIR})
install(FILES ${ZORI_COMPLETION_DIR}/fish/zori.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(DIRECTORY ${ZORI_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${ZORI_DOC_DIR}/copyright ${ZORI_DOC_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zori)

# The local platform is its own executable, declared elsewhere and perhaps
# after this file is read: decide once the whole project is known.
function(zori_install_local_platform)
  if(TARGET zori-local)
    install(TARGETS zori-local RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${ZORI_DOC_DIR}/zori-local.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # systemd looks for user units in lib/systemd/user under /usr and
    # /usr/local alike (not under the multiarch library directory).
    install(FILES ${ZORI_DOC_DIR}/zori-local.service DESTINATION lib/systemd/user)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zori_install_local_platform)

# ---- Debian package ---------------------------------------------------------

# Build it from a tree configured for the system's libraries and /usr:
#   cmake -DZORI_SELF_CONTAINED=OFF -DCMAKE_INSTALL_PREFIX=/usr ...; cpack -G DEB
set(CPACK_PACKAGE_NAME zori)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZORI_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT ${ZORI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line client of the ${ZORI_PUBLIC_HOST} developer platform")
# Lines of at most 80 characters, as Debian's package tools show them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "zori keeps your Ed25519 identity and named profiles, signs every API call\n"
    "with that key, and manages projects, services, data stores, files, queues,\n"
    "cron jobs, agents, domains, websites, registry images, e-mail, access\n"
    "control and tunnels.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the libraries zori links (libsodium, OpenSSL, the C++
# runtime) with the versions this build needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, git")
# Read back by cmake/cpack-checks.cmake when cpack runs.
set(CPACK_ZORI_SELF_CONTAINED ${ZORI_SELF_CONTAINED})
set(CPACK_ZORI_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack-checks.cmake)
include(CPack)
