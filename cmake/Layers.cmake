# The code is built in layers, each a target that links only the layers below it. What a layer
# may include is what its include folder holds: links to exactly its own headers (and, through
# what it links, those of the layers below). No product target has the source root on its include
# path, so including a header of a higher layer fails to build.
#
#   layer_headers(<target> PUBLIC <header>... [PRIVATE <header>...])
#     PUBLIC headers are seen by the target and every target that links it; PRIVATE ones by the
#     target alone. Paths are relative to the source root, as the code includes them.
set(LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)
# Made afresh at each configure: a header that moved to another layer leaves no link behind.
file(REMOVE_RECURSE ${LAYERS_DIR})

function(layer_headers target)
  cmake_parse_arguments(LAYER "" "" "PUBLIC;PRIVATE;INTERFACE" ${ARGN})
  foreach(kind PUBLIC PRIVATE INTERFACE)
    if(NOT LAYER_${kind})
      continue()
    endif()
    set(dir ${LAYERS_DIR}/${target}-${kind})
    foreach(header ${LAYER_${kind}})
      get_filename_component(parent ${dir}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${dir}/${header} SYMBOLIC)
    endforeach()
    target_include_directories(${target} ${kind} ${dir})
  endforeach()
endfunction()

# The headers in a folder (relative to the source root), but those named.
function(headers_in out folder)
  file(GLOB found RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h
       ${CMAKE_SOURCE_DIR}/${folder}/*.inc)
  foreach(excluded ${ARGN})
    list(REMOVE_ITEM found ${folder}/${excluded})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
