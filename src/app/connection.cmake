# The connection loop: dial, session, hello, clean-up, reconnect or give up.
tolvex_add_library(tolvex_rpc_connection
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/connection.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_decision.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_delay.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_give_up.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_hello.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_pass.cc
  DEPS tolvex_rpc_session tolvex_agent tolvex_state tolvex_sysinfo tolvex_proc tolvex_sys
       tolvex_websocket tolvex_json tolvex_title tolvex_diag tolvex_base)
