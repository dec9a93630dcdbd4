# The toolkits whose event loops the host's can run inside: GLib and Qt 6
# get an adapter library each, libuv an example. QEL_WITH_GLIB and
# QEL_WITH_QT: AUTO builds the adapter when its toolkit is found, ON makes
# a missing toolkit an error, OFF leaves the adapter out. The library never
# depends on them.
set(QEL_WITH_GLIB AUTO CACHE STRING "Build libQELHostGlib: AUTO, ON or OFF")
set(QEL_WITH_QT AUTO CACHE STRING "Build libQELHostQt: AUTO, ON or OFF")
set_property(CACHE QEL_WITH_GLIB PROPERTY STRINGS AUTO ON OFF)
set_property(CACHE QEL_WITH_QT PROPERTY STRINGS AUTO ON OFF)

find_package(PkgConfig QUIET)

# qel_toolkit(<option> <found variable> <toolkit> <version> <what is missing>)
# Sets QEL_BUILD_<option without QEL_WITH_> when the adapter is built, and
# says whether it is, against which version of the toolkit.
function(qel_toolkit option found toolkit version missing)
  string(REPLACE "QEL_WITH_" "QEL_BUILD_HOST_" build ${option})
  if(NOT ${option} MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${option} must be AUTO, ON or OFF, not '${${option}}'")
  endif()
  if(${option} STREQUAL "OFF")
    message(STATUS "${toolkit} adapter: no (${option}=OFF)")
    set(${build} OFF PARENT_SCOPE)
  elseif(${found})
    message(STATUS "${toolkit} adapter: yes (${version})")
    set(${build} ON PARENT_SCOPE)
  elseif(${option} STREQUAL "ON")
    message(FATAL_ERROR "${option}=ON, but ${missing} was not found")
  else()
    message(STATUS "Left out (not found): ${missing}")
    set(${build} OFF PARENT_SCOPE)
  endif()
endfunction()

if(NOT QEL_WITH_GLIB STREQUAL "OFF" AND PkgConfig_FOUND)
  pkg_check_modules(QEL_HOST_GLIB QUIET IMPORTED_TARGET glib-2.0)
endif()
qel_toolkit(QEL_WITH_GLIB QEL_HOST_GLIB_FOUND GLib "${QEL_HOST_GLIB_VERSION}"
            "GLib (libglib2.0-dev), for libQELHostGlib")

if(NOT QEL_WITH_QT STREQUAL "OFF")
  find_package(Qt6 QUIET COMPONENTS Core)
endif()
qel_toolkit(QEL_WITH_QT Qt6Core_FOUND Qt "${Qt6Core_VERSION}"
            "Qt 6 (qt6-base-dev), for libQELHostQt")

if(PkgConfig_FOUND)
  pkg_check_modules(QEL_HOST_UV QUIET IMPORTED_TARGET libuv)
endif()
