# The exec operation without its RPC glue.
tolvex_add_library(tolvex_exec
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/exec.cc
    ${CMAKE_CURRENT_LIST_DIR}/exec_text.cc
    ${CMAKE_CURRENT_LIST_DIR}/exec_checks.cc
  DEPS tolvex_proc tolvex_diag tolvex_json tolvex_diag)
