# WebSocket client: pure framing and handshake text, and the client over net_stream.
tolvex_add_library(tolvex_websocket
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/websocket_frame.cc
    ${CMAKE_CURRENT_LIST_DIR}/websocket_handshake.cc
    ${CMAKE_CURRENT_LIST_DIR}/websocket.cc
  DEPS tolvex_net tolvex_json mbedcrypto)
