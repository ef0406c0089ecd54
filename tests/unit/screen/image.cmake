add_library(tolvex_image_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_images.cc
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_segments.cc
  ${CMAKE_CURRENT_LIST_DIR}/reference_tools.cc)
target_link_libraries(tolvex_image_test_support PUBLIC tolvex_image tolvex_test_support)

tolvex_add_unit_test(image_scale_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_scale_test.cc
  DEPS tolvex_image_test_support)
tolvex_add_unit_test(jpeg_encode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_encode_test.cc
  DEPS tolvex_image_test_support)
tolvex_add_unit_test(jpeg_reference_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_reference_test.cc
  DEPS tolvex_image_test_support)
tolvex_add_unit_test(jpeg_photo_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_photo_test.cc
  DEPS tolvex_image_test_support)
tolvex_add_unit_test(scale_reference_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale_reference_test.cc
  DEPS tolvex_image_test_support)
tolvex_add_unit_test(jpeg_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_writer_test.cc
  DEPS tolvex_image)
