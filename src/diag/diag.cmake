tolvex_add_library(tolvex_diag
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/console.cc
    ${CMAKE_CURRENT_LIST_DIR}/console_writer.cc
    ${CMAKE_CURRENT_LIST_DIR}/fold.cc
    ${CMAKE_CURRENT_LIST_DIR}/terminal_size.cc
    ${CMAKE_CURRENT_LIST_DIR}/safe_display.cc
  DEPS tolvex_base)
