tolvex_add_unit_test(pairing_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_client_test.cc
  DEPS tolvex_pairing)
tolvex_add_unit_test(pairing_flows_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pair_flows_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/pair_session_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/pair_session_page_test.cc
  DEPS tolvex_pairing)
