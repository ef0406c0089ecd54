tolvex_add_unit_test(sys_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/child_run.cc
    ${CMAKE_CURRENT_LIST_DIR}/errors_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/paths_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_safe_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/identity_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/timefmt_test.cc
  DEPS tolvex_sys)
