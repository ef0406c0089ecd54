# Decoding of remote input (pure, fuzzed), the key table and text strokes.
tolvex_add_library(tolvex_input_decode
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/input_decode.cc
    ${CMAKE_CURRENT_LIST_DIR}/keys.cc
  DEPS tolvex_rpc_dispatch tolvex_json tolvex_base)
# Remote input after decoding: consent, injection, held keys and buttons, and
# the method.
tolvex_add_library(tolvex_input
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/remote_input.cc
    ${CMAKE_CURRENT_LIST_DIR}/input_platform_linux.cc
    ${CMAKE_CURRENT_LIST_DIR}/input_install.cc
  DEPS tolvex_input_decode tolvex_consent tolvex_rpc_dispatch tolvex_diag)
