tolvex_add_unit_test(screen_methods_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/screenshot_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/frame_stream_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/screen_push_test.cc
  DEPS tolvex_screen tolvex_image_test_support)
