tolvex_add_fuzzer(page_request_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/page_request_fuzz.cc DEPS tolvex_localweb_pages)
