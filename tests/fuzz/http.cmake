tolvex_add_fuzzer(http_response_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/http_response_fuzz.cc DEPS tolvex_http)
