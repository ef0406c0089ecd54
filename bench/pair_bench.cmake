# Claim round trips through the agent's pairing client (bench/pairing_bench.sh
# runs it against nginx with curl beside it).
add_executable(pair_claim_bench ${CMAKE_CURRENT_LIST_DIR}/pair_claim_bench.cc)
target_link_libraries(pair_claim_bench PRIVATE tolvex_pairing tolvex_http)
