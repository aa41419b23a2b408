# Debian packages, one for each install component that has files in this
# build, each with a -dbgsym package for its ELF files:
#   runtime     -> libtarvik0      the shared library
#   development -> libtarvik-dev   header, link, pkg-config and CMake files
#   sim         -> tarvik-sim      the simulated provider as a system service
#   tools       -> tarvik-tools    the command-line client
#   python      -> python3-tarvik  the Python binding
#   bridge      -> tarvik-bridge   the bridge to an MQTT broker
#   fleet_view  -> tarvik-fleet-view  the fleet view in the browser
# scripts/packages.sh configures the build for /usr, runs cpack -G DEB and
# checks the result. What CPack 3.25 cannot say itself (Multi-Arch, a library
# package without maintainer scripts) packaging/finish-debs.cmake adds to the
# built packages.

set(TARVIK_PACKAGE_MAINTAINER
  "libtarvik maintainers <maintainers@users.noreply.c-seed-27044ebf.example>"
  CACHE STRING "The Maintainer field of the Debian packages: Name <address>")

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

set(_tarvik_package_names
  runtime libtarvik0
  development libtarvik-dev
  sim tarvik-sim
  tools tarvik-tools
  python python3-tarvik
  bridge tarvik-bridge
  fleet_view tarvik-fleet-view)

# The components that install() calls so far have named: a package is built
# for each of them that this build has, and a component without a package is
# a mistake.
get_cmake_property(_tarvik_installed_components COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(_tarvik_component IN LISTS _tarvik_installed_components)
  list(FIND _tarvik_package_names ${_tarvik_component} _tarvik_index)
  math(EXPR _tarvik_odd "${_tarvik_index} % 2")
  if(_tarvik_index LESS 0 OR _tarvik_odd)
    message(FATAL_ERROR "install component '${_tarvik_component}' has no Debian package")
  endif()
  math(EXPR _tarvik_index "${_tarvik_index} + 1")
  list(GET _tarvik_package_names ${_tarvik_index} _tarvik_package)
  string(TOUPPER ${_tarvik_component} _tarvik_upper)
  set(CPACK_DEBIAN_${_tarvik_upper}_PACKAGE_NAME ${_tarvik_package})
  list(APPEND CPACK_COMPONENTS_ALL ${_tarvik_component})
  # Every package carries its copyright and changelog; a plain cmake --install
  # leaves them out.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${_tarvik_changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_tarvik_package}
    COMPONENT ${_tarvik_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
# Cross-built, the packages are for the target's architecture, and the debug
# information is split by the target's binutils.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
  set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
endif()
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VENDOR "The libtarvik authors")
set(CPACK_PACKAGE_CONTACT "${TARVIK_PACKAGE_MAINTAINER}")
# Each package's description begins with a summary line of its own, and
# CPackDeb would put this one before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# Not stripped at install: the debug symbols packages take the debug
# information out of the ELF files, which are stripped then, and leave each
# a link to its .debug file under /usr/lib/debug/.build-id.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs link the library from this build, which no installed package
# provides yet; their dependency on it is stated below instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# An ABI break changes the SONAME and so the package name: every later
# libtarvik0 serves a program linked against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish-debs.cmake)
# Read by finish-debs.cmake: the packages of which every architecture may be
# installed at once, and the library package, whose ldconfig trigger is all
# the loader's cache needs.
set(CPACK_TARVIK_MULTIARCH_SAME libtarvik0 libtarvik0-dbgsym libtarvik-dev)
set(CPACK_TARVIK_TRIGGER_ONLY libtarvik0)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Debian's symbols file tells dpkg-shlibdeps for every exported name the first
# version that has it; the triggers file brings the library into the loader's
# cache.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/libtarvik0/symbols ${CMAKE_CURRENT_LIST_DIR}/libtarvik0/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "client library for a radar scene stream
libtarvik connects a client program to the provider of a radar scene stream
on the D-Bus system bus. A receiver thread cuts the Unix socket stream of one
radar channel into messages and hands each one to the client's callback. The
library reconnects on request and answers the provider's channel list and
classification table.

This package holds the shared library.")

# The header and the link files need the library of the same build and
# nothing else: the header includes only the C standard headers.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "client library for a radar scene stream - development files
libtarvik connects a client program to the provider of a radar scene stream
on the D-Bus system bus, through a plain C interface.

This package holds the header tarvik.h, which documents every function, and
the files to link with the library: a pkg-config module (tarvik) and a CMake
package (find_package(tarvik), target tarvik::tarvik).")

# The simulator speaks to the bus through libsystemd alone; its maintainer
# scripts create the service's user with systemd-sysusers.
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "systemd | systemd-sysusers")
set(CPACK_DEBIAN_SIM_PACKAGE_RECOMMENDS "default-dbus-system-bus | dbus-system-bus")
set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/tarvik-sim/conffiles ${CMAKE_CURRENT_LIST_DIR}/tarvik-sim/postinst
  ${CMAKE_CURRENT_LIST_DIR}/tarvik-sim/prerm ${CMAKE_CURRENT_LIST_DIR}/tarvik-sim/postrm)
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated radar scene provider for libtarvik
tarvik-sim serves the interface of the radar scene provider on a D-Bus bus:
channels, a classification table, generated or recorded scenes at a chosen
rate and size, and faults on request. It stands in for the real provider when
clients of libtarvik are developed and tested.

This package holds the program, the system bus policy of the provider's and
of the image-transformation service's names, and the systemd unit
tarvik-sim.service, which runs the simulator as the system user tarvik-sim
with its settings in /etc/default/tarvik-sim. The unit is not enabled on
installation.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "radar scene stream tools for libtarvik
tarvik, a command-line client of the radar scene stream on the D-Bus system
bus, built on libtarvik: the provider's channels and classification table, a
live view of the stream, and recordings of it.")

# Pure Python over the library's C interface: one package serves every
# architecture, and needs a library that has every function it calls.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# The package is written for Python 3.10 and later, as its pyproject says;
# tarvik.plot draws with matplotlib and numpy, which the rest does without.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libtarvik0 (>= ${PROJECT_VERSION}), python3 (>= 3.10)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-matplotlib, python3-numpy")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding of libtarvik
libtarvik connects a client program to the provider of a radar scene stream
on the D-Bus system bus. This package lets Python programs subscribe to the
stream and query the provider through the library.")

# The unit's settings in /etc/default are the administrator's: a conffile,
# kept on upgrade. The maintainer scripts create the unit's user with
# systemd-sysusers.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_BRIDGE_DEPENDS runtime)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "systemd | systemd-sysusers")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/tarvik-bridge/conffiles ${CMAKE_CURRENT_LIST_DIR}/tarvik-bridge/postinst
  ${CMAKE_CURRENT_LIST_DIR}/tarvik-bridge/prerm ${CMAKE_CURRENT_LIST_DIR}/tarvik-bridge/postrm)
set(CPACK_COMPONENT_BRIDGE_DESCRIPTION "bridge from the radar scene stream to MQTT
tarvik-bridge subscribes to the radar scene stream through libtarvik and
publishes its messages, classification tables and state to an MQTT broker
(MQTT v5), with a bounded queue per channel, paced reconnects to the broker
and the provider, and TLS that always verifies the broker.

This package holds the program, the systemd unit tarvik-bridge.service, which
runs the bridge as the system user tarvik-bridge with its settings in
/etc/default/tarvik-bridge, and Prometheus alert rules for the metrics that
the bridge serves. The unit is not enabled on installation.")

# A static page for any browser, served by the broker: one package for every
# architecture, with nothing to link and nothing to run on the machine.
set(CPACK_DEBIAN_FLEET_VIEW_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FLEET_VIEW_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_FLEET_VIEW_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_FLEET_VIEW_PACKAGE_SUGGESTS "mosquitto")
set(CPACK_COMPONENT_FLEET_VIEW_DESCRIPTION "fleet view of tarvik-bridge devices in the browser
A static web page that connects to an MQTT broker over WebSockets and shows
the retained status of every tarvik-bridge device: who is online, offline or
stale, rates, drops, losses and reconnects, alert rules, a detail view per
device with its channels, short history and classification table, and a CSV
export.

This package holds the page in /usr/share/tarvik-fleet-view/www, with the
browser bundle of MQTT.js, and a mosquitto configuration snippet that serves
it on a WebSockets listener.")

include(CPack)
