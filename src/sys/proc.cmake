# The process runner, output capture, shell choice, PATH lookup and the
# kill of a whole session.
tolvex_add_library(tolvex_proc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proc.cc
    ${CMAKE_CURRENT_LIST_DIR}/proc_spawn.cc
    ${CMAKE_CURRENT_LIST_DIR}/proc_output.cc
    ${CMAKE_CURRENT_LIST_DIR}/proc_session.cc
    ${CMAKE_CURRENT_LIST_DIR}/proc_text.cc
    ${CMAKE_CURRENT_LIST_DIR}/shell.cc
  DEPS tolvex_base tolvex_sys)
