tolvex_add_unit_test(connection_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/connection_decision_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_delay_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_hello_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_loop_test.cc
  DEPS tolvex_rpc_connection)
