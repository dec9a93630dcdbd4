# The API reference, made by Doxygen from the public headers:
# `cmake --build <build dir> --target docs` writes <build dir>/api/html.
# Every public class, function, parameter and result must be documented:
# a warning fails the target.
find_package(Doxygen QUIET)
set(QEL_API_DIR ${CMAKE_BINARY_DIR}/api)
if(DOXYGEN_FOUND)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/../docs/Doxyfile.in ${QEL_API_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND Doxygen::doxygen ${QEL_API_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "API reference: ${QEL_API_DIR}/html/index.html"
    VERBATIM)
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "Doxygen was not found: install it (Debian: apt-get install doxygen) and configure again."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
