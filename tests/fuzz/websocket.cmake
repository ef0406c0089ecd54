tolvex_add_fuzzer(ws_frame_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/ws_frame_fuzz.cc DEPS tolvex_websocket)
tolvex_add_fuzzer(ws_handshake_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/ws_handshake_fuzz.cc DEPS tolvex_websocket)
