# nimbrel_embed(TARGET NAME FILE): compiles FILE into TARGET as
# `std::string_view nimbrel::assets::NAME()`, so assets stay real files in the tree.
function(nimbrel_embed target name file)
  set(out ${CMAKE_BINARY_DIR}/generated/asset_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DNAME=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${name}")
  target_sources(${target} PRIVATE ${out})
endfunction()
