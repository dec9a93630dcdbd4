# Installation: headers, libraries, the mtmq program, a CMake package, a
# pkg-config file and the licence.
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

# The pkg-config file finds the prefix from its own place, so that the
# installed tree can move (a DESTDIR staging tree included): as many steps
# up as the library directory is deep, `lib/x86_64-linux-gnu` on Debian's /usr.
file(RELATIVE_PATH QEL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH QEL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QEL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(cmake/QELSysMainThreadMQ.pc.in ${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQ.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQ.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Each adapter built: its library and header, its own export set (so that
# the package's main part needs no toolkit) and its pkg-config file.
foreach(adapter QELHostGlib QELHostQt)
  if(NOT TARGET ${adapter})
    continue()
  endif()
  install(FILES Host/interfaces/${adapter}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QELHost)
  install(TARGETS ${adapter} EXPORT ${adapter}Targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT ${adapter}Targets NAMESPACE QELSysMainThreadMQ:: DESTINATION ${QEL_CMAKE_DIR})
  configure_file(cmake/${adapter}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${adapter}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${adapter}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Named here: a parent project's CMAKE_INSTALL_DOCDIR would carry its own name.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/QELSysMainThreadMQ)
