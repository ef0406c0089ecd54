# The self-update: offer checks, retry bookkeeping, the worker that
# downloads, verifies, tries and installs a new version, and the switch.
tolvex_add_library(tolvex_update
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/update_offer.cc
    ${CMAKE_CURRENT_LIST_DIR}/update_files.cc
    ${CMAKE_CURRENT_LIST_DIR}/update_gate.cc
    ${CMAKE_CURRENT_LIST_DIR}/updater.cc
    ${CMAKE_CURRENT_LIST_DIR}/update_attempt.cc
    ${CMAKE_CURRENT_LIST_DIR}/update_switch.cc
  DEPS tolvex_http tolvex_proc tolvex_crypto tolvex_json tolvex_diag tolvex_sys tolvex_base)
