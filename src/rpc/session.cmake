# The JSON-RPC session over the WebSocket: message texts, the memory budget,
# the reader, keep-alive and request threads.
tolvex_add_library(tolvex_rpc_session
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/budget.cc
    ${CMAKE_CURRENT_LIST_DIR}/message.cc
    ${CMAKE_CURRENT_LIST_DIR}/session.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_reader.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_request.cc
  DEPS tolvex_websocket tolvex_json tolvex_rpc_api tolvex_diag)
