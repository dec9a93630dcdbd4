# Installation: headers, libraries, the mtmq program, a CMake package and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(DIRECTORY Host/interfaces/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QELHost
        FILES_MATCHING PATTERN "*.h")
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

configure_file(cmake/QELSysMainThreadMQ.pc.in ${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQ.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QELSysMainThreadMQ.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
