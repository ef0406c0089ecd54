# The forms of codes, binding IDs, keys and tokens (no console, no network).
tolvex_add_library(tolvex_pairing_ids
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pair_ids.cc
  DEPS tolvex_base)
# The pairing API client and the flows with their console questions.
tolvex_add_library(tolvex_pairing
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pair_client.cc
    ${CMAKE_CURRENT_LIST_DIR}/pair_console.cc
    ${CMAKE_CURRENT_LIST_DIR}/pair_flows.cc
    ${CMAKE_CURRENT_LIST_DIR}/pair_session.cc
  DEPS tolvex_pairing_ids tolvex_admin tolvex_console_confirm tolvex_json tolvex_title tolvex_diag tolvex_base)
