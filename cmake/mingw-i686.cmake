# Cross-build for 32-bit Windows with Debian's MinGW-w64 (i686).
#
# The "-posix" compilers use the winpthreads thread model, which std::thread, std::mutex and
# std::condition_variable need (the "-win32" model has none of them in GCC 12).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KW_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KW_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KW_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KW_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW runtime DLL (libgcc_s_dw2-1, libstdc++-6, libwinpthread-1) may be needed next to the
# programs: a Windows machine has none of them. libgcc and libstdc++ link statically through the
# driver flags; winpthread is pulled in whole and statically, because the driver otherwise picks
# its import library. Executables are fully static; kwDllNode.dll carries its own copy of the
# runtime, and no C++ object crosses the DLL boundary, so the two copies never meet.
set(_kw_static_runtime
    "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${_kw_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_kw_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_kw_static_runtime}")

# GCC 12 for i686 reports -Wrestrict on ordinary std::string concatenations inlined from
# char_traits.h (GCC bug 105329, a false positive of its 32-bit size arithmetic); with -Werror
# it would fail sound code. An explicit -Wno- holds against a later -Wall.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# Windows 7 is the oldest target: Asio's IOCP back end and the CNG calls used by proto/ exist
# there (ECDH's raw-secret KDF only from 8.1; proto/crypto_cng.cpp falls back where it is
# missing). Set here so that every target, not just the ones linking Asio, sees the same
# headers. The tests of this tree run under wine from the Linux tree (tests/win32).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
