tolvex_add_unit_test(app_cmdline_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/validate_test.cc
  DEPS tolvex_cmdline)

tolvex_add_unit_test(app_agent_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/agent_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/agent_names_test.cc
  DEPS tolvex_agent)

tolvex_add_unit_test(app_process_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stop_signals_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/oom_test.cc
  DEPS tolvex_app_process)
