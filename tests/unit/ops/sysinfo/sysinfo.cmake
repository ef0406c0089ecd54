tolvex_add_unit_test(sysinfo_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_parse_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/statistics_methods_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_netlink_test.cc
  DEPS tolvex_sysinfo)
target_compile_definitions(sysinfo_test PRIVATE TOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
