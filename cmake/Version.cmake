# The version header, made from the project's version so that the macros,
# the library's QELSysMainThreadMQVersion() and mtmq --version agree.
set(QEL_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/QELSysMainThreadMQVersion.h.in
               ${QEL_GENERATED_INCLUDE_DIR}/QELSysMainThreadMQVersion.h @ONLY)
target_include_directories(QELSysMainThreadMQ PUBLIC $<BUILD_INTERFACE:${QEL_GENERATED_INCLUDE_DIR}>)
