# Shared pieces of the whole-program benchmarks (rpc_roundtrip, exec_bench,
# idle_hold): a loopback WebSocket server for one agent, the server's side of
# the JSON-RPC session, and measuring helpers.
tolvex_add_library(tolvex_bench_common
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/common_ws_server.cc
    ${CMAKE_CURRENT_LIST_DIR}/common_rpc_peer.cc
    ${CMAKE_CURRENT_LIST_DIR}/common_measure.cc
    ${CMAKE_CURRENT_LIST_DIR}/common_tls_layer.cc
  DEPS tolvex_base tolvex_json tolvex_websocket mbedtls mbedx509 mbedcrypto)
target_include_directories(tolvex_bench_common PUBLIC ${PROJECT_SOURCE_DIR})
