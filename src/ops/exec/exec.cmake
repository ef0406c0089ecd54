# The exec operation without its RPC glue.
tolvex_add_library(tolvex_exec
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/exec.cc
    ${CMAKE_CURRENT_LIST_DIR}/exec_text.cc
    ${CMAKE_CURRENT_LIST_DIR}/exec_checks.cc
  DEPS tolvex_proc tolvex_diag tolvex_json tolvex_diag)

# Background jobs: the manager, and its methods on the consent gate.
tolvex_add_library(tolvex_jobs
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/job_manager.cc
  DEPS tolvex_proc tolvex_diag tolvex_json tolvex_base)
tolvex_add_library(tolvex_job_methods
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/job_methods.cc
  DEPS tolvex_jobs tolvex_exec tolvex_consent tolvex_rpc_dispatch tolvex_rpc_api)
