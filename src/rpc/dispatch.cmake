# The method dispatcher: the gate, the method table, the params decoder and
# the methods of the session layer itself (statistics, recording indicator,
# key rotation).
tolvex_add_library(tolvex_rpc_dispatch
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/params.cc
    ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cc
    ${CMAKE_CURRENT_LIST_DIR}/recording.cc
    ${CMAKE_CURRENT_LIST_DIR}/rotate_key.cc
  DEPS tolvex_rpc_session tolvex_rpc_api tolvex_diag tolvex_json)
