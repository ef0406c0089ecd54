# The session over a real WebSocket on loopback, against an in-process peer.
tolvex_add_unit_test(rpc_session_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/message_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ws_peer.cc
  DEPS tolvex_rpc_session)
target_include_directories(rpc_session_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
