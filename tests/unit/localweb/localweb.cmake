tolvex_add_unit_test(localweb_pages_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/page_request_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/html_escape_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/page_routes_test.cc
  DEPS tolvex_localweb_pages)
tolvex_add_unit_test(localweb_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_server_test.cc
  DEPS tolvex_localweb)
