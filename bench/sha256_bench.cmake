# Our SHA-256 (portable and SHA extensions) against mbedTLS's, in memory.
add_executable(sha256_bench ${CMAKE_CURRENT_LIST_DIR}/sha256_bench.cc)
target_link_libraries(sha256_bench PRIVATE tolvex_bench_common tolvex_crypto)
