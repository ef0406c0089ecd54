# Part files of uploads and downloads: their names, and the tracking that
# deletes what a cut-off transfer left behind.
tolvex_add_library(tolvex_parts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/part_names.cc
    ${CMAKE_CURRENT_LIST_DIR}/part_tracker.cc
  DEPS tolvex_rpc_api tolvex_sys tolvex_diag tolvex_base)
