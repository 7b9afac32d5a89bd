# The Windows build (cross-compiled, see cmake/mingw-w64.cmake). It builds the portable folders whose
# system calls have Windows implementations so far (src/platform/win32/), their tests and
# nimbrel-dev.exe; the folders still tied to POSIX, libcurl, libpng, libmicrohttpd or GTK join as
# their Windows implementations arrive.
include(${CMAKE_CURRENT_LIST_DIR}/third_party.cmake)

# Each folder is its own target, as on Linux (src/CMakeLists.txt), in the graph's order.
set(NIMBREL_WINDOWS_FOLDERS util os url config audit db core hotkey overlay panel)

foreach(folder IN LISTS NIMBREL_WINDOWS_FOLDERS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/src/${folder} ${CMAKE_BINARY_DIR}/src/${folder})
endforeach()
add_subdirectory(${CMAKE_SOURCE_DIR}/src/platform/win32 ${CMAKE_BINARY_DIR}/src/platform/win32)

# The folders built so far together, for the tests.
add_library(nimbrel_core INTERFACE)
target_link_libraries(nimbrel_core INTERFACE
  nimbrel_util nimbrel_os nimbrel_url nimbrel_config nimbrel_audit nimbrel_db nimbrel_core_rules
  nimbrel_hotkey nimbrel_overlay nimbrel_panel)

add_subdirectory(${CMAKE_SOURCE_DIR}/tools/nimbrel-dev ${CMAKE_BINARY_DIR}/tools/nimbrel-dev)

if(NIMBREL_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests.cmake)
endif()
