# Object-storage transfers: the registry, the workers and their methods.
tolvex_add_library(tolvex_transfer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transfer_registry.cc
    ${CMAKE_CURRENT_LIST_DIR}/part_file.cc
    ${CMAKE_CURRENT_LIST_DIR}/oss_worker.cc
    ${CMAKE_CURRENT_LIST_DIR}/transfer_methods.cc
  DEPS tolvex_parts tolvex_http tolvex_consent tolvex_rpc_dispatch tolvex_rpc_api tolvex_json tolvex_diag tolvex_sys tolvex_base)
