# The console title: the agent's status line in the terminal window's title.
tolvex_add_library(tolvex_title
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/title.cc
    ${CMAKE_CURRENT_LIST_DIR}/title_terminal.cc
  DEPS tolvex_diag tolvex_base)
