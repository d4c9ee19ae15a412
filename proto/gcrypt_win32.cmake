# libgcrypt for the Windows build, from Debian's libgcrypt-mingw-w64-dev and
# libgpg-error-mingw-w64-dev. It is LGPL, so it is linked through its import library (never the
# static archive next to it, which the -static of the toolchain would otherwise pick) and its
# DLLs are copied next to the programs and kwDllNode.dll, where Windows looks for them first.
find_path(KW_GCRYPT_INCLUDE_DIR gcrypt.h)
find_library(KW_GCRYPT_IMPLIB NAMES libgcrypt.dll.a)
if(NOT KW_GCRYPT_INCLUDE_DIR OR NOT KW_GCRYPT_IMPLIB)
  message(FATAL_ERROR "libgcrypt for MinGW not found: run scripts/setup "
                      "(Debian packages libgcrypt-mingw-w64-dev and libgpg-error-mingw-w64-dev)")
endif()
get_filename_component(_kw_mingw_lib ${KW_GCRYPT_IMPLIB} DIRECTORY)
set(_kw_gcrypt_dlls)
foreach(_dll libgcrypt-20.dll libgpg-error-0.dll)
  string(MAKE_C_IDENTIFIER ${_dll} _var)
  find_file(KW_${_var} ${_dll} PATHS ${_kw_mingw_lib}/../bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT KW_${_var})
    message(FATAL_ERROR "${_dll} not found in ${_kw_mingw_lib}/../bin: run scripts/setup")
  endif()
  list(APPEND _kw_gcrypt_dlls ${KW_${_var}})
endforeach()

add_library(kw_gcrypt INTERFACE)
target_include_directories(kw_gcrypt SYSTEM INTERFACE ${KW_GCRYPT_INCLUDE_DIR})
target_link_libraries(kw_gcrypt INTERFACE ${KW_GCRYPT_IMPLIB})

set(_kw_gcrypt_copies)
foreach(_dll IN LISTS _kw_gcrypt_dlls)
  get_filename_component(_name ${_dll} NAME)
  set(_copy ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_name})
  add_custom_command(OUTPUT ${_copy}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_dll} ${_copy}
                     DEPENDS ${_dll}
                     COMMENT "Copying ${_name} next to the programs")
  list(APPEND _kw_gcrypt_copies ${_copy})
endforeach()
add_custom_target(kw_gcrypt_dlls ALL DEPENDS ${_kw_gcrypt_copies})
add_dependencies(kwproto kw_gcrypt_dlls)
