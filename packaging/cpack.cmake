# Debian packages, one for each install component:
#   runtime     -> libtarvik0     the shared library
#   development -> libtarvik-dev  header, link, pkg-config and CMake files
#   tools       -> tarvik-tools   tarvik-sim and the command-line client
# scripts/packages.sh configures the build for /usr, runs cpack -G DEB and
# checks the result.

# The Debian revision comes from the newest changelog entry, which therefore
# has to be about this version of the project.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog _tarvik_changelog_head LIMIT_COUNT 1)
string(REPLACE "." "\\." _tarvik_version_pattern ${PROJECT_VERSION})
if(NOT _tarvik_changelog_head MATCHES "^tarvik \\(${_tarvik_version_pattern}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not about version ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)

# Debian wants the changelog compressed to the maximum, without a timestamp.
set(_tarvik_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog
  OUTPUT_FILE ${_tarvik_changelog_gz} RESULT_VARIABLE _tarvik_gzip_result)
if(NOT _tarvik_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/changelog failed: ${_tarvik_gzip_result}")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarvik0)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtarvik-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarvik-tools)

# Every package carries its copyright and changelog; a plain cmake --install
# leaves them out.
foreach(_tarvik_component IN ITEMS runtime development tools)
  string(TOUPPER ${_tarvik_component} _tarvik_upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${_tarvik_changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_tarvik_upper}_PACKAGE_NAME}
    COMPONENT ${_tarvik_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VENDOR "libtarvik maintainers")
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT
    "libtarvik maintainers <maintainers@users.noreply.c-seed-27044ebf.example>")
endif()
# Each package's description begins with a summary line of its own, and
# CPackDeb would put this one before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The command-line client links the library from this build, which no
# installed package provides yet; its dependency is stated below instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# An ABI break changes the SONAME and so the package name: every later
# libtarvik0 serves a program linked against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The ldconfig trigger brings the new library into the loader's cache.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "client library for a radar scene stream
libtarvik connects a client program to the provider of a radar scene stream
on the D-Bus system bus. A receiver thread cuts the Unix socket stream of one
radar channel into messages and hands each one to the client's callback. The
library reconnects on request and answers the provider's channel list and
classification table.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS libsystemd-dev)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "client library for a radar scene stream - development files
libtarvik connects a client program to the provider of a radar scene stream
on the D-Bus system bus, through a plain C interface.

This package holds the header tarvik.h, which documents every function, and
the files to link with the library: a pkg-config module (tarvik) and a CMake
package (find_package(tarvik), target tarvik::tarvik).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(_tarvik_tools_text "tarvik-sim, a simulated provider that serves generated
scenes on a bus")
if(EXISTS ${PROJECT_SOURCE_DIR}/cli/CMakeLists.txt)
  # Only the command-line client links the library.
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  string(APPEND _tarvik_tools_text ", and tarvik, a command-line client of the stream")
endif()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "radar scene stream tools for libtarvik
Programs that go with libtarvik, the client library for a radar scene stream
on the D-Bus system bus: ${_tarvik_tools_text}.")

include(CPack)
