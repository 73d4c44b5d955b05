# Everything an operator gets besides the daemon's own layers: the
# monitoring client velstra-tail, its tests, the install rules and the
# Debian package.
add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${PROJECT_BINARY_DIR}/tools)
if(VELSTRA_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tools ${PROJECT_BINARY_DIR}/tests/tools)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/Install.cmake)
