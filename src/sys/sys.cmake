# Error texts, path functions, the file layer, device identity values and
# time texts: what every operation module and the state file share.
tolvex_add_library(tolvex_sys
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/errors.cc
    ${CMAKE_CURRENT_LIST_DIR}/paths.cc
    ${CMAKE_CURRENT_LIST_DIR}/part_name.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_guard.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_mode.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_tree.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_whole.cc
    ${CMAKE_CURRENT_LIST_DIR}/identity.cc
    ${CMAKE_CURRENT_LIST_DIR}/timefmt.cc
  DEPS tolvex_base)
