tolvex_add_unit_test(update_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/update_offer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/update_files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/updater_test.cc
  DEPS tolvex_update)
