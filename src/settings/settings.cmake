# Session settings, the long-term device and the session-events thread.
tolvex_add_library(tolvex_settings
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/catalogue.cc
    ${CMAKE_CURRENT_LIST_DIR}/settings.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_events.cc
    ${CMAKE_CURRENT_LIST_DIR}/settings_install.cc
  DEPS tolvex_consent tolvex_rpc_dispatch tolvex_rpc_api tolvex_state tolvex_diag tolvex_json tolvex_base)
