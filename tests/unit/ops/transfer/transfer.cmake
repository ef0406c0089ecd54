tolvex_add_unit_test(transfer_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transfer_registry_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/oss_worker_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/transfer_methods_test.cc
  DEPS tolvex_transfer)
