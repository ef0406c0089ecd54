tolvex_add_unit_test(uninstall_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uninstall_test.cc DEPS tolvex_uninstall)
