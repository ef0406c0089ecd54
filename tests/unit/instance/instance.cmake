tolvex_add_unit_test(instance_frame_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/live_request_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/instance_args_test.cc
  DEPS tolvex_instance_frame tolvex_pairing_ids)
tolvex_add_unit_test(instance_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/instance_paths_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/instance_channel_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/live_update_test.cc
  DEPS tolvex_instance tolvex_pairing_ids)
