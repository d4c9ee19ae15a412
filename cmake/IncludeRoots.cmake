# Include roots per part. Sources include "proto/wire.h", "nodelib/net.h" and so on from the top
# of the tree, but a target must see only the parts it builds on: nodelib may include proto/ and
# never server/. So each part gets a root of its own in the build folder that holds a link to
# that part's folder and nothing else, and a target adds the roots of its own part and of the
# parts it uses; what it links brings the roots that those export. A wrong include then fails
# to compile ("server/login.h: No such file or directory") instead of building quietly.
#
#   kw_include_parts(<target> PUBLIC|PRIVATE|INTERFACE <path>...)
#
# A path is a folder (proto, tests/support) or one file (nodelib/kwDllNode.h, for a target that
# may see the public header of the node library and nothing else of it).
function(kw_include_parts target scope)
  foreach(_path IN LISTS ARGN)
    string(REPLACE "/" "_" _name ${_path})
    set(_root ${CMAKE_BINARY_DIR}/include-roots/${_name})
    if(NOT IS_SYMLINK ${_root}/${_path})
      get_filename_component(_parent ${_root}/${_path} DIRECTORY)
      file(MAKE_DIRECTORY ${_parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${_path} ${_root}/${_path} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${_root}>)
  endforeach()
endfunction()
