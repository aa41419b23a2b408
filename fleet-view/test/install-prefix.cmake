# The installed mosquitto snippet serves the folder where that install put
# the page, whatever prefix the install was given and with DESTDIR staging
# it elsewhere (as the package's build does).
#
#   cmake -DBUILD_DIR=<build tree> -DWORK=<scratch folder> -P install-prefix.cmake
foreach(variable BUILD_DIR WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(check_install prefix destdir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component fleet_view
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "install to ${prefix} (DESTDIR '${destdir}') failed: ${output}")
  endif()
  file(GLOB_RECURSE snippet ${destdir}${prefix}/*/mosquitto-fleet-view.conf)
  if(NOT snippet)
    message(FATAL_ERROR "no mosquitto-fleet-view.conf under ${destdir}${prefix}: ${output}")
  endif()
  file(STRINGS ${snippet} http_dir REGEX "^http_dir ")
  string(REGEX REPLACE "^http_dir " "" www "${http_dir}")
  string(FIND "${www}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${snippet} says '${http_dir}', outside the prefix ${prefix}")
  endif()
  # Every file of the page that the build made, which the browser test
  # serves, is where the snippet points.
  file(GLOB page RELATIVE ${BUILD_DIR}/fleet-view/www ${BUILD_DIR}/fleet-view/www/*)
  if(NOT page)
    message(FATAL_ERROR "the build has no page in ${BUILD_DIR}/fleet-view/www")
  endif()
  foreach(name IN LISTS page)
    if(NOT EXISTS ${destdir}${www}/${name})
      message(FATAL_ERROR "${snippet} serves ${www}, where the install put no ${name}")
    endif()
  endforeach()
  message(STATUS "prefix ${prefix}, DESTDIR '${destdir}': ${http_dir}")
endfunction()

file(REMOVE_RECURSE ${WORK})
check_install(${WORK}/prefix "")
check_install(/opt/tarvik-fleet-view ${WORK}/stage)
file(REMOVE_RECURSE ${WORK})
