tolvex_add_unit_test(fold_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fold_test.cc DEPS tolvex_diag)
tolvex_add_unit_test(console_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_test.cc DEPS tolvex_diag)
