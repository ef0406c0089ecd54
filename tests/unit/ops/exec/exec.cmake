tolvex_add_unit_test(exec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_test.cc DEPS tolvex_exec)
