# Folding cost per byte on a line of unmatched marker brackets, at growing
# line lengths; fails when it grows faster than linearly. Run by
# bench/run_all.sh.
add_executable(fold_bench ${CMAKE_CURRENT_LIST_DIR}/fold_bench.cc)
target_link_libraries(fold_bench PRIVATE tolvex_diag tolvex_bench_common)
