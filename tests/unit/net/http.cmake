tolvex_add_unit_test(http_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_url_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_reader_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cc
  DEPS tolvex_http)
