tolvex_add_library(tolvex_console_confirm
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/console_confirm.cc
    ${CMAKE_CURRENT_LIST_DIR}/console_confirm_layout.cc
    ${CMAKE_CURRENT_LIST_DIR}/console_confirm_reader.cc
  DEPS tolvex_diag)
