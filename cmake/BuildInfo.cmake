# Build information is regenerated on every build (commit, dirty flag and build time change without
# a re-configure); the generated source only changes on disk when its text changes.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE NIMBREL_TARGET_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE)
string(TOLOWER "${CMAKE_BUILD_TYPE}" NIMBREL_PROFILE)
if(NIMBREL_PROFILE STREQUAL "relwithdebinfo" OR NIMBREL_PROFILE STREQUAL "minsizerel")
  set(NIMBREL_PROFILE "release")
endif()
set(NIMBREL_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info_values.cpp)
add_custom_target(nimbrel_build_info_gen
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${NIMBREL_BUILD_INFO_CPP}
          -DPROFILE=${NIMBREL_PROFILE}
          -DTARGET=${NIMBREL_TARGET_TRIPLE}
          -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${NIMBREL_BUILD_INFO_CPP}
  COMMENT "Capturing build information")
