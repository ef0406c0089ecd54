# Parse throughput of the reader, side by side with RapidJSON's DOM parser
# (Debian rapidjson-dev, header-only; a benchmark-only dependency).
find_package(benchmark REQUIRED)
find_path(TOLVEX_RAPIDJSON_INCLUDE rapidjson/document.h REQUIRED)
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cc)
target_include_directories(json_bench SYSTEM PRIVATE ${TOLVEX_RAPIDJSON_INCLUDE})
target_link_libraries(json_bench PRIVATE tolvex_json benchmark::benchmark)
