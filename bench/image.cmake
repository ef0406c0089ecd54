# Encoding and scaling throughput on a full-HD screen-like frame.
find_package(benchmark REQUIRED)
add_executable(image_bench ${CMAKE_CURRENT_LIST_DIR}/image_bench.cc)
target_link_libraries(image_bench PRIVATE tolvex_image benchmark::benchmark_main)

# The same encoder and scaler as one-shot programs, timed against cjpeg and
# ImageMagick by bench/image_compare.sh.
# The race links libjpeg-turbo (Debian libjpeg62-turbo-dev).
find_package(JPEG REQUIRED)
add_executable(image_compare ${CMAKE_CURRENT_LIST_DIR}/image_compare.cc)
target_link_libraries(image_compare PRIVATE tolvex_image JPEG::JPEG)
