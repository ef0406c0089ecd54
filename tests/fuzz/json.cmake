tolvex_add_fuzzer(json_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cc DEPS tolvex_json)
