tolvex_add_unit_test(exec_gate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_gate_test.cc DEPS tolvex_exec_gate)
