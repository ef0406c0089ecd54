tolvex_add_unit_test(fs_rules_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fs_dangerous_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_lower_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_write_text_test.cc
  DEPS tolvex_fs)
tolvex_add_unit_test(fs_ops_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fs_records_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_ops_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_chunk_pool_test.cc
  DEPS tolvex_fs)
