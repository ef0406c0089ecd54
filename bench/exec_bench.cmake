# Whole-program benchmark: `exec` through a running agent beside a direct
# spawn and ssh, and the cost of capturing a large output. Driven by
# bench/exec_bench.sh.
add_executable(exec_bench ${CMAKE_CURRENT_LIST_DIR}/exec_bench.cc)
target_link_libraries(exec_bench PRIVATE tolvex_bench_common)
