# The primitives of administrator verification against their references;
# driven by bench/admin_bench.sh.
add_executable(admin_bench ${CMAKE_CURRENT_LIST_DIR}/admin_bench.cc)
target_link_libraries(admin_bench PRIVATE tolvex_admin tolvex_bench_common)
