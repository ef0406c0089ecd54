# TCP, proxy tunnel, the stream layer and the TLS channel.
tolvex_add_library(tolvex_net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tcp.cc
    ${CMAKE_CURRENT_LIST_DIR}/proxy.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream.cc
    ${CMAKE_CURRENT_LIST_DIR}/tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/tls_builtin_root.cc
    ${CMAKE_CURRENT_LIST_DIR}/tls_clock.cc
    ${CMAKE_CURRENT_LIST_DIR}/tls_roots.cc
    ${CMAKE_CURRENT_LIST_DIR}/tls_verify.cc
  DEPS tolvex_base tolvex_sys mbedtls mbedx509 mbedcrypto)
