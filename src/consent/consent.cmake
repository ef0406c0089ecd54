# Permission modes, the consent queue and the operation gate.
tolvex_add_library(tolvex_consent
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/consent.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_gate.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_gauge.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_grants.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_mode.cc
    ${CMAKE_CURRENT_LIST_DIR}/modes.cc
  DEPS tolvex_console_confirm tolvex_diag tolvex_rpc_api tolvex_base)
