tolvex_add_unit_test(safe_display_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/safe_display_test.cc DEPS tolvex_diag)
