tolvex_add_unit_test(state_file_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/state_file_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../sys/child_run.cc
  DEPS tolvex_state)
