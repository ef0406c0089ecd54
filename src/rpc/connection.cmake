# The connection loop: dial, session, hello, clean-up, reconnect or give up.
tolvex_add_library(tolvex_rpc_connection
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/connection_decision.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_delay.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_hello.cc
  DEPS tolvex_sysinfo tolvex_proc tolvex_json tolvex_base)
