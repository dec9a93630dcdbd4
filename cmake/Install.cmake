# Installation: headers, libraries, the mtmq program, a CMake package,
# pkg-config files, the examples and the licence.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The adapters' headers go with the adapters.
install(DIRECTORY Host/interfaces/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QELHost
        FILES_MATCHING PATTERN "*.h" PATTERN "QELHostGlib.h" EXCLUDE PATTERN "QELHostQt.h" EXCLUDE)
install(DIRECTORY System/interfaces/ ${QEL_GENERATED_INCLUDE_DIR}/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QELSysMainThreadMQ/interfaces
        FILES_MATCHING PATTERN "*.h")
install(DIRECTORY System/protectedinterfaces/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QELSysMainThreadMQ/protectedinterfaces
        FILES_MATCHING PATTERN "*.h")

install(TARGETS QELHost QELSysMainThreadMQ EXPORT QELSysMainThreadMQTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Loaded by name at run time, from beside libQELHost.so.
install(TARGETS QELSysExternApp QELSysCommunication LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET mtmq)
  # Finds the libraries from where it is, whatever the prefix.
  file(RELATIVE_PATH qel_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(mtmq PROPERTIES INSTALL_RPATH "$ORIGIN/${qel_bin_to_lib}")
  install(TARGETS mtmq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(QEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QELSysMainThreadMQ)
install(EXPORT QELSysMainThreadMQTargets NAMESPACE QELSysMainThreadMQ::
        DESTINATION ${QEL_CMAKE_DIR})
configure_package_config_file(cmake/QELSysMainThreadMQConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQConfig.cmake INSTALL_DESTINATION ${QEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQConfigVersion.cmake
        DESTINATION ${QEL_CMAKE_DIR})

# Each adapter built: its library and header, and its own export set, so
# that the package's main part needs no toolkit.
set(qel_pc_packages QELSysMainThreadMQ)
foreach(adapter QELHostGlib QELHostQt)
  if(NOT TARGET ${adapter})
    continue()
  endif()
  install(FILES Host/interfaces/${adapter}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QELHost)
  install(TARGETS ${adapter} EXPORT ${adapter}Targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT ${adapter}Targets NAMESPACE QELSysMainThreadMQ:: DESTINATION ${QEL_CMAKE_DIR})
  list(APPEND qel_pc_packages ${adapter})
endforeach()

# The pkg-config files give absolute, normalised paths. Their prefix is
# known only when installing (`cmake --install --prefix` may choose another
# than the one configured), so each is written then, into the build tree,
# and installed from there. A root prefix (/) is written empty, so that no
# path starts with two slashes.
file(RELATIVE_PATH QEL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QEL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
set(qel_pc_dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
string(CONFIGURE [[
  set(PROJECT_VERSION "@PROJECT_VERSION@")
  set(QEL_PC_LIBDIR "@QEL_PC_LIBDIR@")
  set(QEL_PC_INCLUDEDIR "@QEL_PC_INCLUDEDIR@")
  cmake_path(SET QEL_PC_PREFIX NORMALIZE "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" QEL_PC_PREFIX "${QEL_PC_PREFIX}")
  foreach(package @qel_pc_packages@)
    configure_file("@PROJECT_SOURCE_DIR@/cmake/${package}.pc.in" "@qel_pc_dir@/${package}.pc" @ONLY)
  endforeach()
]] qel_pc_code @ONLY)
install(CODE "${qel_pc_code}")
list(TRANSFORM qel_pc_packages PREPEND ${qel_pc_dir}/ OUTPUT_VARIABLE qel_pc_files)
list(TRANSFORM qel_pc_files APPEND .pc)
install(FILES ${qel_pc_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The examples, with a CMakeLists.txt that builds them against the installed
# package. Every example's source goes, so that a new one needs no line here.
# Named here: a parent project's CMAKE_INSTALL_DOCDIR would carry its own name.
set(qel_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/QELSysMainThreadMQ)
install(DIRECTORY examples/ DESTINATION ${qel_doc_dir}/examples
        FILES_MATCHING PATTERN "*.cpp" PATTERN installed EXCLUDE)
install(FILES examples/installed/CMakeLists.txt DESTINATION ${qel_doc_dir}/examples)

install(FILES LICENSE DESTINATION ${qel_doc_dir})
