# The live request and its frame (pure), for the fuzzer and the tests.
tolvex_add_library(tolvex_instance_frame
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/live_request.cc
    ${CMAKE_CURRENT_LIST_DIR}/instance_args.cc
  DEPS tolvex_state tolvex_base)
# Single instance: paths, lock, socket, the check at start-up and the live
# update's decisions.
tolvex_add_library(tolvex_instance
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/instance_paths.cc
    ${CMAKE_CURRENT_LIST_DIR}/instance_channel.cc
    ${CMAKE_CURRENT_LIST_DIR}/instance_check.cc
    ${CMAKE_CURRENT_LIST_DIR}/live_update.cc
  DEPS tolvex_instance_frame tolvex_state tolvex_crypto tolvex_diag tolvex_base)
