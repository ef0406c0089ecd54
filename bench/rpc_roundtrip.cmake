# Whole-program benchmark: JSON-RPC round trips through a running agent,
# beside plain TCP ping-pong. Driven by bench/rpc_roundtrip.sh.
add_executable(rpc_roundtrip
  ${CMAKE_CURRENT_LIST_DIR}/rpc_roundtrip.cc
  ${CMAKE_CURRENT_LIST_DIR}/rpc_pingpong.cc)
target_link_libraries(rpc_roundtrip PRIVATE tolvex_bench_common)
