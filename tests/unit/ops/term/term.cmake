tolvex_add_unit_test(pty_manager_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pty_manager_test.cc DEPS tolvex_term)
tolvex_add_unit_test(term_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/term_test.cc DEPS tolvex_term_install)
