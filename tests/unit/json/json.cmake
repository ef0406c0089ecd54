tolvex_add_unit_test(json_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_write_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_wipe_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_scan_test.cc
  DEPS tolvex_json)
