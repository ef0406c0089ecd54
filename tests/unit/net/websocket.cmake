tolvex_add_unit_test(websocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cc DEPS tolvex_websocket)
