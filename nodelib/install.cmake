# The library as others use it: a versioned shared library, its one header, a pkg-config file
# and a CMake package (find_package(kwDllNode) gives the imported target kwDllNode::kwDllNode).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT WIN32)
  # While the major version is 0, any minor release may change the ABI, so it is part of the
  # SONAME: libkwDllNode.so.0.1. From 1.0 on the major version alone is.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(_kw_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set(_kw_soversion ${PROJECT_VERSION_MAJOR})
  endif()
  set_target_properties(kwDllNode PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${_kw_soversion})
endif()

install(TARGETS kwDllNode EXPORT kwDllNodeTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/kwDllNode.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_kw_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kwDllNode)
install(EXPORT kwDllNodeTargets NAMESPACE kwDllNode:: FILE kwDllNodeTargets.cmake
        DESTINATION ${_kw_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/kwDllNodeConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/kwDllNodeConfig.cmake
                              INSTALL_DESTINATION ${_kw_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kwDllNodeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kwDllNodeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kwDllNodeConfigVersion.cmake
        DESTINATION ${_kw_cmake_dir})

# pkg-config paths relative to the .pc file itself, so the tree can be installed under any
# --prefix (pkg-config and pkgconf both define ${pcfiledir}).
file(RELATIVE_PATH _kw_pc_up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _kw_pc_up "${_kw_pc_up}")
file(RELATIVE_PATH _kw_pc_libdir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH _kw_pc_includedir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/kwDllNode.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kwDllNode.pc
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kwDllNode.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
