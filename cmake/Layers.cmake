# The layer graph (docs/architecture.md, "Layers"): every folder under src/ is a library target that
# links the targets of the folders it may use, and sees the headers of those targets and of no
# other. Headers are included as "folder/name.h"; instead of one include path at src/ (which would
# let any folder include any other), each target gets a directory of its own in the build tree
# holding links to the folders or single headers it offers. An include across the graph the wrong
# way then fails to compile: the header is not on that target's include path.

# nimbrel_expose_headers(TARGET PATH...): the folders or headers (paths under src/) that TARGET
# offers to itself and to the targets that link it.
function(nimbrel_expose_headers target)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${path})
      message(FATAL_ERROR "${target} offers src/${path}, which does not exist")
    endif()
    get_filename_component(parent ${dir}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${path} ${dir}/${path} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()
