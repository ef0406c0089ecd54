# Encoding and scaling throughput on a full-HD screen-like frame.
find_package(benchmark REQUIRED)
add_executable(image_bench ${CMAKE_CURRENT_LIST_DIR}/image_bench.cc)
target_link_libraries(image_bench PRIVATE tolvex_image benchmark::benchmark_main)
