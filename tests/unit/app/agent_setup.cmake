tolvex_add_unit_test(app_agent_setup_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/agent_setup_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/agent_exit_sequence_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/../sys/child_run.cc
  DEPS tolvex_exit_sequence tolvex_agent)
