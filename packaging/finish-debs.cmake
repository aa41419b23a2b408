# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS): adds
# what CPack 3.25 cannot say.
#  - "Multi-Arch: same" for the packages of CPACK_TARVIK_MULTIARCH_SAME, so
#    that the library of several architectures can be installed side by side.
#  - No maintainer scripts in the packages of CPACK_TARVIK_TRIGGER_ONLY:
#    CPack writes a postinst and a postrm that call ldconfig for every
#    package with a library in /usr/lib, and the package's ldconfig trigger
#    already does that, once for all packages of a dpkg run.
#  - For the debug symbols packages, the md5sums that CPack 3.25 writes with
#    the paths of its own staging folder, and the documentation folder, a
#    link to that of the package whose symbols they hold (as debhelper makes
#    it: the exact dependency on that package carries its copyright).
# Each package is unpacked, changed and built again with dpkg-deb; the files
# it installs stay as they were.

set(_packages ${CPACK_PACKAGE_FILES})
# The debug symbols packages are not in CPack's list.
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_folder ${_package} DIRECTORY)
  file(GLOB _debug_packages ${_folder}/*.ddeb)
  list(APPEND _packages ${_debug_packages})
endforeach()
list(REMOVE_DUPLICATES _packages)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "finish-debs: '${ARGN}' failed (${result}): ${output}")
  endif()
endfunction()

foreach(_package IN LISTS _packages)
  execute_process(COMMAND dpkg-deb --field ${_package} Package
    OUTPUT_VARIABLE _name OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "finish-debs: ${_package} is not a Debian package")
  endif()
  set(_multiarch_same OFF)
  set(_trigger_only OFF)
  if(_name IN_LIST CPACK_TARVIK_MULTIARCH_SAME)
    set(_multiarch_same ON)
  endif()
  if(_name IN_LIST CPACK_TARVIK_TRIGGER_ONLY)
    set(_trigger_only ON)
  endif()
  execute_process(COMMAND dpkg-deb --field ${_package} Auto-Built-Package
    OUTPUT_VARIABLE _auto_built OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_debug_symbols OFF)
  if(_auto_built STREQUAL "debug-symbols")
    set(_debug_symbols ON)
  endif()
  if(NOT _multiarch_same AND NOT _trigger_only AND NOT _debug_symbols)
    continue()
  endif()

  set(_tree ${_package}.tree)
  file(REMOVE_RECURSE ${_tree})
  run(dpkg-deb --raw-extract ${_package} ${_tree})
  if(_multiarch_same)
    file(READ ${_tree}/DEBIAN/control _control)
    string(REGEX REPLACE "(^|\n)Multi-Arch: [^\n]*" "" _control "${_control}")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*)" "\\1\\2\nMulti-Arch: same" _control
      "${_control}")
    file(WRITE ${_tree}/DEBIAN/control "${_control}")
  endif()
  if(_trigger_only)
    foreach(_script IN ITEMS postinst postrm)
      if(NOT EXISTS ${_tree}/DEBIAN/${_script})
        continue()
      endif()
      # Only CPack's own ldconfig calls go; a script with more in it is
      # somebody's work.
      file(STRINGS ${_tree}/DEBIAN/${_script} _lines)
      list(FILTER _lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if .*|fi|[ \t]*ldconfig|[ \t]*)$")
      if(_lines)
        message(FATAL_ERROR "finish-debs: ${_name}'s ${_script} does more than call ldconfig: ${_lines}")
      endif()
      file(REMOVE ${_tree}/DEBIAN/${_script})
    endforeach()
  endif()
  if(_debug_symbols)
    string(REGEX REPLACE "-dbgsym$" "" _parent ${_name})
    file(MAKE_DIRECTORY ${_tree}/usr/share/doc)
    file(CREATE_LINK ${_parent} ${_tree}/usr/share/doc/${_name} SYMBOLIC)
    file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${_tree} ${_tree}/usr/*)
    list(SORT _files)
    set(_md5sums "")
    foreach(_file IN LISTS _files)
      if(NOT IS_SYMLINK ${_tree}/${_file})
        file(MD5 ${_tree}/${_file} _sum)
        string(APPEND _md5sums "${_sum}  ${_file}\n")
      endif()
    endforeach()
    file(WRITE ${_tree}/DEBIAN/md5sums "${_md5sums}")
  endif()
  run(dpkg-deb --root-owner-group --build ${_tree} ${_package})
  file(REMOVE_RECURSE ${_tree})
  message(STATUS "finish-debs: ${_name}: Multi-Arch same ${_multiarch_same}, "
    "trigger only ${_trigger_only}, debug symbols ${_debug_symbols}")
endforeach()
