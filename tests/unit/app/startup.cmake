tolvex_add_unit_test(startup_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/update_idle_test.cc
  DEPS tolvex_startup)
