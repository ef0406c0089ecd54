# WebSocket-over-TLS throughput of the agent's client against bare mbedTLS
# records (bench/net_tls_compare.sh runs it in a mount namespace with a test
# CA and prints the table beside OpenSSL's figures).
add_executable(ws_tls_bench
  ${CMAKE_CURRENT_LIST_DIR}/ws_tls_bench.cc
  ${CMAKE_CURRENT_LIST_DIR}/ws_tls_bench_timing.cc
  ${CMAKE_CURRENT_LIST_DIR}/tls_bench_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/tls_bench_bare.cc)
target_link_libraries(ws_tls_bench PRIVATE tolvex_websocket mbedtls mbedx509 mbedcrypto)
