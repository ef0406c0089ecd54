tolvex_add_fuzzer(marker_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/marker_fuzz.cc DEPS tolvex_origin)
