# The Windows build (cross-compiled, see cmake/mingw-w64.cmake). It builds the portable folders whose
# system calls have Windows implementations so far (src/platform/win32/), their tests and
# nimbrel-dev.exe; the folders still tied to POSIX, libcurl, libpng, libmicrohttpd or GTK join as
# their Windows implementations arrive.
include(${CMAKE_CURRENT_LIST_DIR}/third_party.cmake)

set(NIMBREL_WINDOWS_FOLDERS util url config audit db core hotkey overlay panel)

add_library(nimbrel_core STATIC)
target_include_directories(nimbrel_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(nimbrel_core PUBLIC nlohmann_json::nlohmann_json SQLite::SQLite3 Threads::Threads)
nimbrel_embed(nimbrel_core app_bridge_js ${CMAKE_SOURCE_DIR}/assets/app_bridge.js)
foreach(folder IN LISTS NIMBREL_WINDOWS_FOLDERS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/src/${folder} ${CMAKE_BINARY_DIR}/src/${folder})
endforeach()
add_subdirectory(${CMAKE_SOURCE_DIR}/src/platform/win32 ${CMAKE_BINARY_DIR}/src/platform/win32)

add_subdirectory(${CMAKE_SOURCE_DIR}/tools/nimbrel-dev ${CMAKE_BINARY_DIR}/tools/nimbrel-dev)

if(NIMBREL_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/tests.cmake)
endif()
