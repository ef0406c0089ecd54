tolvex_add_unit_test(websocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cc DEPS tolvex_websocket)

# The end-to-end tests (tests/e2e/test_websocket.py) drive the client through
# this probe; it is built next to the agent binary so they find it in
# TOLVEX_BUILD_DIR.
add_executable(ws_probe ${PROJECT_SOURCE_DIR}/tests/tools/ws_probe.cc)
target_link_libraries(ws_probe PRIVATE tolvex_websocket tolvex_origin)
set_target_properties(ws_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
