tolvex_add_fuzzer(instance_frame_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/instance_frame_fuzz.cc
  DEPS tolvex_instance_frame tolvex_pairing_ids)
