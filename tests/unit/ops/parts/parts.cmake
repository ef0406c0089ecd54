tolvex_add_unit_test(parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parts_test.cc DEPS tolvex_parts)
