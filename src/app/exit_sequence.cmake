# The exit sequence the entry point runs after every ending.
tolvex_add_library(tolvex_exit_sequence SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/exit_sequence.cc
  DEPS tolvex_agent tolvex_diag tolvex_base)
