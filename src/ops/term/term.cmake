# Terminal sessions without their RPC glue: the shell on a pseudo-terminal,
# the session manager with its rings and reaper, pty.open behind the gate.
tolvex_add_library(tolvex_term
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pty_process.cc
    ${CMAKE_CURRENT_LIST_DIR}/pty_manager.cc
    ${CMAKE_CURRENT_LIST_DIR}/term.cc
  DEPS tolvex_proc tolvex_sys tolvex_diag tolvex_json tolvex_base)
# The pty.* methods on the consent gate, and the lifecycle observer.
tolvex_add_library(tolvex_term_install
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/term_install.cc
  DEPS tolvex_term tolvex_consent tolvex_rpc_dispatch tolvex_rpc_api)
