tolvex_add_unit_test(proc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_test.cc ${CMAKE_CURRENT_LIST_DIR}/child_run.cc
  DEPS tolvex_proc)
tolvex_add_unit_test(proc_output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_output_test.cc DEPS tolvex_proc)
tolvex_add_unit_test(proc_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_session_test.cc DEPS tolvex_proc)
