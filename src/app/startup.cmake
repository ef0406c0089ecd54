# The start-up sequence, the run loop and the wiring of handlers into the
# dispatcher.
tolvex_add_library(tolvex_startup
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/startup.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_consent.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_exit.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_keys.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_run.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_update.cc
    ${CMAKE_CURRENT_LIST_DIR}/startup_wiring.cc
    ${CMAKE_CURRENT_LIST_DIR}/wire.cc
  DEPS tolvex_exit_sequence tolvex_rpc_connection tolvex_rpc_dispatch tolvex_exec_gate tolvex_job_methods tolvex_update tolvex_consent tolvex_agent tolvex_app_process tolvex_cmdline tolvex_state
       tolvex_origin tolvex_diag tolvex_base)
target_link_libraries(tolvex_app PUBLIC tolvex_startup)
