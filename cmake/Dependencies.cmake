# Third-party packages, all from Debian. Asio is header-only (standalone, no Boost).
find_path(ASIO_INCLUDE_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT ASIO_INCLUDE_DIR)
  message(FATAL_ERROR "asio.hpp not found: run scripts/setup (Debian package libasio-dev)")
endif()
add_library(kw_asio INTERFACE)
# One allocation scheme in every file: Asio picks aligned_alloc or not by what the includes
# before it declared, and two choices in one program pair new with free.
target_compile_definitions(kw_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(WIN32)
  # The cross compiler must not see the host's /usr/include, so Asio is copied on its own.
  set(_asio_copy ${CMAKE_BINARY_DIR}/asio-include)
  if(NOT EXISTS ${_asio_copy}/asio.hpp)
    file(COPY ${ASIO_INCLUDE_DIR}/asio ${ASIO_INCLUDE_DIR}/asio.hpp DESTINATION ${_asio_copy})
  endif()
  target_include_directories(kw_asio SYSTEM INTERFACE ${_asio_copy})
  target_compile_definitions(kw_asio INTERFACE _WIN32_WINNT=0x0601)
  target_link_libraries(kw_asio INTERFACE ws2_32 mswsock)
else()
  target_include_directories(kw_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  find_package(Threads REQUIRED)
  target_link_libraries(kw_asio INTERFACE Threads::Threads)
  # libssl: TURN over TLS (nodelib/tls_openssl.cpp).
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
endif()
# Cluster mode: the NATS C client, through pkg-config (Debian's CMake package for it names a
# static library that the package does not ship).
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBNATS REQUIRED IMPORTED_TARGET libnats)
  add_library(kw_nats INTERFACE)
  target_link_libraries(kw_nats INTERFACE PkgConfig::LIBNATS)
  find_program(NATS_SERVER_PROGRAM nats-server)
endif()
