# The unit tests built as Windows executables. ctest runs them through
# CMAKE_CROSSCOMPILING_EMULATOR (scripts/wine-run under Wine on Linux); scripts/test-windows
# prepares the Wine prefix first.
enable_testing()

# On Linux the tests run under Wine (scripts/wine-run); on Windows they run as they are. Set before
# the test executables are defined, which take it as their CROSSCOMPILING_EMULATOR.
if(CMAKE_HOST_UNIX AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run)
endif()

# Paths compiled into the tests are Windows paths: under Wine the Linux root is drive Z:.
if(NOT DEFINED NIMBREL_WINDOWS_SOURCE_DIR)
  string(REPLACE "/" "\\\\" NIMBREL_WINDOWS_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")
endif()

# Test executables whose code builds for Windows now. The tests/ folders also define tests of code
# that has no Windows implementation yet; those stay defined but out of the build.
set(NIMBREL_WINDOWS_TESTS
  os_test util_test url_test config_test audit_test db_tests core_unit_tests hotkey_unit_tests overlay_unit_tests
  panel_unit_tests)

# The same signature as the Linux nimbrel_test (tests/CMakeLists.txt).
function(nimbrel_test name label)
  if(name IN_LIST NIMBREL_WINDOWS_TESTS)
    add_executable(${name} ${ARGN})
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${label};windows" TIMEOUT 600)
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  endif()
  target_link_libraries(${name} PRIVATE nimbrel_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE "NIMBREL_SOURCE_DIR=\"${NIMBREL_WINDOWS_SOURCE_DIR}\"")
endfunction()

foreach(folder IN LISTS NIMBREL_WINDOWS_FOLDERS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/${folder} ${CMAKE_BINARY_DIR}/tests/${folder})
endforeach()

# nimbrel-dev.exe against the Linux build of the same sources (scripts/test-windows passes it).
if(NIMBREL_LINUX_DEV_TOOL)
  find_program(NIMBREL_PYTHON3 python3 REQUIRED)
  add_test(NAME dev_tool_windows_agreement
    COMMAND ${NIMBREL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/windows/dev_tool_agreement.py
            --linux ${NIMBREL_LINUX_DEV_TOOL} --windows $<TARGET_FILE:nimbrel-dev>
            --runner "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set_tests_properties(dev_tool_windows_agreement PROPERTIES LABELS "integration;windows" TIMEOUT 600)
endif()
