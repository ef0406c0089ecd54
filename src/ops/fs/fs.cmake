# The remote file-system operations and their methods.
tolvex_add_library(tolvex_fs
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fs_change.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_dangerous.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_hash.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_install.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_lower.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_lower_table.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_ops.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_chunk_pool.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_parts.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_records.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_write.cc
    ${CMAKE_CURRENT_LIST_DIR}/fs_write_text.cc
  DEPS tolvex_parts tolvex_consent tolvex_rpc_dispatch tolvex_rpc_api tolvex_sys tolvex_crypto tolvex_json tolvex_diag)
