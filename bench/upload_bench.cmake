# Whole-program benchmark: an upload in fs.write pieces through a native
# peer. Driven by bench/upload_bench.sh beside scp.
add_executable(upload_bench ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cc)
target_link_libraries(upload_bench PRIVATE tolvex_bench_common)
