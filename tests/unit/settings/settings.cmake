tolvex_add_unit_test(settings_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_events_test.cc
  DEPS tolvex_settings)
