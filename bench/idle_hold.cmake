# Idle session holder for bench/idle_agent.sh (resident memory and wake-ups
# of an idle connected agent).
add_executable(idle_hold ${CMAKE_CURRENT_LIST_DIR}/idle_hold.cc)
target_link_libraries(idle_hold PRIVATE tolvex_bench_common)
