# Run by cpack before it makes the Debian package: the Depends field from
# dpkg-shlibdeps over the executable and the window module, as a Debian
# package's build finds it. dpkg-shlibdeps wants a debian/control beside it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "Source: helmwise\n\nPackage: helmwise\nArchitecture: any\n")
execute_process(COMMAND "${DPKG_SHLIBDEPS}" -O ${HELMWISE_SHLIBDEPS_OBJECTS}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE found ERROR_VARIABLE problems RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies: ${problems}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
