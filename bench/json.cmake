# Parse cost of the reader, side by side with RapidJSON's DOM parser (Debian
# rapidjson-dev, header-only; a benchmark-only dependency) built with its
# SSE4.2/SSE2 scans. Only this program is built for SSE4.2; the reader it
# measures is built like the agent. Exits 1 when a target is missed.
find_path(TOLVEX_RAPIDJSON_INCLUDE rapidjson/document.h REQUIRED)
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cc)
target_include_directories(json_bench SYSTEM PRIVATE ${TOLVEX_RAPIDJSON_INCLUDE})
target_compile_definitions(json_bench PRIVATE RAPIDJSON_SSE2 RAPIDJSON_SSE42)
target_compile_options(json_bench PRIVATE -msse4.2)
target_link_libraries(json_bench PRIVATE tolvex_json tolvex_bench_common)
