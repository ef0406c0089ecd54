# agent.uninstall and the removal the exit sequence runs.
tolvex_add_library(tolvex_uninstall
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/uninstall.cc
    ${CMAKE_CURRENT_LIST_DIR}/uninstall_run.cc
  DEPS tolvex_rpc_dispatch tolvex_state tolvex_sys tolvex_diag)
