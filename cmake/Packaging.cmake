# Installation and the Debian package.
#
#   cmake --install build --prefix P         the program, its man page, bash completion, docs and
#                                             the Ansible collection
#   cmake --install build --prefix P --component standins
#                                             the stand-ins for modules, server and boot ROMs
#   (cd build && cpack -G DEB)                updater_<version>_<arch>.deb with the first set only
#
# The stand-ins are for demos and tests; they are installed only on request, through the
# standins component or with -DTESSALOOM_INSTALL_STANDINS=ON, and never go into the package.
include(GNUInstallDirs)

set(UPDATER_PACKAGE_NAME updater)
set(UPDATER_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${UPDATER_PACKAGE_NAME})
set(UPDATER_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
set(UPDATER_MAINTAINER "Tessaloom updater maintainers <updater@marlovex.example>")

# Programs under sim/ that stand in for hardware and servers. A new stand-in goes here; a name
# whose target this tree does not build is skipped.
set(TESSALOOM_STANDIN_TARGETS
  update_server
  module_sim
  usb_bed
  birdwriter
  lpc_isp_sim
  imx_bed
  share_demo
)
option(TESSALOOM_INSTALL_STANDINS "Install the stand-ins with a plain cmake --install" OFF)

# Installing, and so packaging, needs only what is installed: it must not wait for the test
# suite and the benchmarks to build (build the updater target, then install or cpack).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Directories made by the install are 0755 whatever the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Compressed copies of the man page and the changelog, made reproducibly (no name or time in
# the gzip header, as Debian wants them). They are made when CMake configures, so installing
# needs nothing built but the program; editing a source configures again.
set(_packaging_source ${CMAKE_SOURCE_DIR}/packaging)
set(_packaging_binary ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_packaging_binary})
find_program(GZIP_PROGRAM gzip REQUIRED)
function(_updater_gzip source target)
  execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c
    INPUT_FILE ${source} OUTPUT_FILE ${target} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${result}")
  endif()
endfunction()

configure_file(${_packaging_source}/changelog.in ${_packaging_binary}/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_packaging_source}/updater.1)
_updater_gzip(${_packaging_source}/updater.1 ${_packaging_binary}/updater.1.gz)
_updater_gzip(${_packaging_binary}/changelog ${_packaging_binary}/changelog.gz)

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(FILES ${_packaging_binary}/updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)
install(FILES ${_packaging_source}/updater.bash-completion DESTINATION ${UPDATER_COMPLETION_DIR}
  RENAME updater COMPONENT updater)
install(FILES
    ${CMAKE_SOURCE_DIR}/README.md
    ${CMAKE_SOURCE_DIR}/sim/MODULE_CONTRACT.md
    ${_packaging_source}/copyright
    ${_packaging_binary}/changelog.gz
  DESTINATION ${UPDATER_DOC_DIR} COMPONENT updater)
# The README's reference pages, where its links lead.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${UPDATER_DOC_DIR}/docs COMPONENT updater
  FILES_MATCHING PATTERN "*.md")
# The Ansible collection marlovex.tessaloom, where Debian's Ansible looks for collections
# (/usr/share/ansible/collections). Python's caches, which a test run may leave, stay out.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/ansible/ansible_collections/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections COMPONENT updater
  PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)

set(_standins "")
foreach(standin IN LISTS TESSALOOM_STANDIN_TARGETS)
  if(TARGET ${standin})
    list(APPEND _standins ${standin})
  else()
    message(STATUS "Stand-in ${standin} is not built in this tree; it is not installed")
  endif()
endforeach()
# A program added under sim/ but not to the list above would silently never be installed.
get_property(_sim_targets DIRECTORY ${CMAKE_SOURCE_DIR}/sim PROPERTY BUILDSYSTEM_TARGETS)
foreach(target IN LISTS _sim_targets)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST TESSALOOM_STANDIN_TARGETS)
    message(AUTHOR_WARNING "sim/ builds the program ${target}, which is not in TESSALOOM_STANDIN_TARGETS "
      "(cmake/Packaging.cmake): it cannot be installed")
  endif()
endforeach()
if(_standins)
  if(TESSALOOM_INSTALL_STANDINS)
    install(TARGETS ${_standins} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT standins)
  else()
    install(TARGETS ${_standins} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT standins EXCLUDE_FROM_ALL)
  endif()
endif()

# The Debian package: only the updater component, whatever else a plain install would add.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${UPDATER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${UPDATER_VERSION})
set(CPACK_PACKAGE_VENDOR "Marlovex")
set(CPACK_PACKAGE_CONTACT "${UPDATER_MAINTAINER}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};updater;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update tool for Tessaloom modules")
set(CPACK_DEBIAN_PACKAGE_NAME ${UPDATER_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UPDATER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time, so the scan of linked libraries cannot see it: the package that
# holds the library the build found is named by hand.
execute_process(COMMAND dpkg-query -S "${_curl_real}" OUTPUT_VARIABLE _curl_owner ERROR_QUIET)
if(_curl_owner MATCHES "^([^:,]+)")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
else()
  message(WARNING "No package holds ${_curl_real}: the package will not depend on libcurl")
endif()
# The Ansible collection in the package is used from a controller, which needs ansible-core;
# updater itself does not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ansible-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack writes the summary as the first line, then this as the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The updater discovers the Tessaloom modules attached to this host by USB or
Ethernet, or sitting behind a router module on its I2C bus, and shows their
model, firmware version, build and name. It lists the firmware builds the
update server offers for a module, fetches them into a local store, installs
a build into a module, and recovers a module whose firmware no longer runs
through the boot loader of its microcontroller (LPC parts over a serial port,
i.MX parts over USB or a serial port). It also reads a chip's fingerprint
through its boot loader. The package also holds the Ansible collection
marlovex.tessaloom, which discovers and updates modules across many hosts
with the updater on each.")
include(CPack)
