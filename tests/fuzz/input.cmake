tolvex_add_fuzzer(input_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/input_fuzz.cc DEPS tolvex_input_decode)
