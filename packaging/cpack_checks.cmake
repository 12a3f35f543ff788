# Read by cpack: a Debian package is made only where dpkg-shlibdeps can
# compute its Depends field.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(VANTROPE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT VANTROPE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found (Debian: dpkg-dev): the package's Depends could not be computed")
  endif()
endif()
