tolvex_add_unit_test(title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_test.cc DEPS tolvex_title)
