tolvex_add_unit_test(input_decode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_decode_test.cc ${CMAKE_CURRENT_LIST_DIR}/keys_test.cc
  DEPS tolvex_input_decode)
tolvex_add_unit_test(remote_input_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_input_test.cc
  DEPS tolvex_input)
