tolvex_add_unit_test(console_confirm_layout_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_confirm_layout_test.cc DEPS tolvex_console_confirm)
tolvex_add_unit_test(console_confirm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_confirm_test.cc DEPS tolvex_console_confirm)
