# The state file agent.json.
tolvex_add_library(tolvex_state
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/state_file.cc
    ${CMAKE_CURRENT_LIST_DIR}/state_file_backup.cc
    ${CMAKE_CURRENT_LIST_DIR}/state_file_format.cc
    ${CMAKE_CURRENT_LIST_DIR}/state_file_identity.cc
    ${CMAKE_CURRENT_LIST_DIR}/state_file_location.cc
    ${CMAKE_CURRENT_LIST_DIR}/state_file_reset.cc
    ${CMAKE_CURRENT_LIST_DIR}/state_file_text.cc
  DEPS tolvex_sys tolvex_json tolvex_diag)
