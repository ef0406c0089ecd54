# The receiving side of bench/fs_read_bench.sh: fs.read over wss:// into a
# peer on mbedTLS, as the bare ceiling's receiver is.
add_executable(fs_read_peer ${CMAKE_CURRENT_LIST_DIR}/fs_read_peer.cc)
target_link_libraries(fs_read_peer PRIVATE tolvex_bench_common tolvex_crypto)
