tolvex_add_unit_test(app_cmdline_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/validate_test.cc
  DEPS tolvex_cmdline)
