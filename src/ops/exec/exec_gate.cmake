# The exec operation wired to the consent gate, and its method.
tolvex_add_library(tolvex_exec_gate
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/exec_gate.cc
    ${CMAKE_CURRENT_LIST_DIR}/exec_install.cc
  DEPS tolvex_exec tolvex_consent tolvex_rpc_dispatch tolvex_rpc_api)
