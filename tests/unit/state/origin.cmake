tolvex_add_unit_test(origin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/origin_test.cc DEPS tolvex_origin mbedcrypto)
