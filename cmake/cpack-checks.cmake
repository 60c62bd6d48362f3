# Read by cpack for each generator. A Debian package must use the system's
# shared libraries, so that their security updates reach zori, and must be
# laid out for /usr, where Debian's shells look for completions.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(CPACK_ZORI_SELF_CONTAINED)
    message(FATAL_ERROR "Configure with -DZORI_SELF_CONTAINED=OFF to build the Debian package.")
  endif()
  if(NOT CPACK_ZORI_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "Configure with -DCMAKE_INSTALL_PREFIX=/usr to build the Debian package.")
  endif()
endif()
