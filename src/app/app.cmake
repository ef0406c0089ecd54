# Command line and the validators other subsystems reuse (no console, no OS).
tolvex_add_library(tolvex_cmdline SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cmdline.cc
  ${CMAKE_CURRENT_LIST_DIR}/validate.cc
  DEPS tolvex_pairing_ids tolvex_proc tolvex_base)

# Process-wide signal and allocation-failure handling.
tolvex_add_library(tolvex_app_process SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/oom.cc
  ${CMAKE_CURRENT_LIST_DIR}/process.cc
  ${CMAKE_CURRENT_LIST_DIR}/stop_signals.cc
  DEPS tolvex_cmdline tolvex_proc tolvex_sys tolvex_base)

# The agent record and its lifecycle.
tolvex_add_library(tolvex_agent SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/agent.cc
  ${CMAKE_CURRENT_LIST_DIR}/agent_names.cc
  DEPS tolvex_app_process tolvex_cmdline tolvex_state tolvex_origin tolvex_rpc_api tolvex_parts tolvex_sys tolvex_diag tolvex_base)

tolvex_add_library(tolvex_app SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/main.cc
  DEPS tolvex_agent tolvex_app_process tolvex_cmdline tolvex_title tolvex_diag tolvex_base)
add_executable(tolvex-agent ${CMAKE_CURRENT_LIST_DIR}/entry.cc)
target_link_libraries(tolvex-agent PRIVATE tolvex_app)
set_target_properties(tolvex-agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
