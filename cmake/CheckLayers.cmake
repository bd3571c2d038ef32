# Fails the configuration when a library links one of its own layer or above:
#   common <- utils, grpc <- sdk <- runner <- service, auto_annotation
# The generated API code (tessaro_grpc) sits beside utils, so that the
# utilities cannot pull it in.
set(_tessaro_layers
  tessaro_common 0
  tessaro_utils 1
  tessaro_grpc 1
  tessaro_sdk 2
  tessaro_runner 3
  tessaro_service 4
  tessaro_auto_annotation 4)

function(_tessaro_layer_of target out)
  list(FIND _tessaro_layers ${target} index)
  if(index EQUAL -1)
    set(${out} "" PARENT_SCOPE)
  else()
    math(EXPR index "${index} + 1")
    list(GET _tessaro_layers ${index} layer)
    set(${out} ${layer} PARENT_SCOPE)
  endif()
endfunction()

set(_tessaro_layer_errors "")
list(LENGTH _tessaro_layers _count)
math(EXPR _last "${_count} - 2")
foreach(_i RANGE 0 ${_last} 2)
  list(GET _tessaro_layers ${_i} _target)
  if(NOT TARGET ${_target})
    continue()
  endif()
  _tessaro_layer_of(${_target} _layer)
  get_target_property(_links ${_target} LINK_LIBRARIES)
  get_target_property(_interface_links ${_target} INTERFACE_LINK_LIBRARIES)
  foreach(_dep IN LISTS _links _interface_links)
    _tessaro_layer_of("${_dep}" _dep_layer)
    if(NOT _dep_layer STREQUAL "" AND NOT _dep_layer LESS _layer)
      list(APPEND _tessaro_layer_errors "${_target} (layer ${_layer}) links ${_dep} (layer ${_dep_layer})")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _tessaro_layer_errors)
if(_tessaro_layer_errors)
  list(JOIN _tessaro_layer_errors "\n  " _text)
  message(FATAL_ERROR "A library links a layer at or above its own:\n  ${_text}")
endif()
