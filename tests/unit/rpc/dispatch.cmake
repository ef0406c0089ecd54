# The dispatcher, the params decoder and the session layer's own methods.
tolvex_add_unit_test(rpc_dispatch_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/recording_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rotate_key_test.cc
  DEPS tolvex_rpc_dispatch)
target_include_directories(rpc_dispatch_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
