# Whole-program benchmark: key echo on an agent's terminal through a native
# peer. Driven by bench/pty_bench.sh beside ssh.
add_executable(pty_echo_bench ${CMAKE_CURRENT_LIST_DIR}/pty_echo_bench.cc)
target_link_libraries(pty_echo_bench PRIVATE tolvex_bench_common)
