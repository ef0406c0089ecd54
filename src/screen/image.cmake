# Pictures, scaling and JPEG encoding: pure code with no platform parts, used
# by screenshots and the screen stream.
tolvex_add_library(tolvex_image
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image.cc
    ${CMAKE_CURRENT_LIST_DIR}/image_scale.cc
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_color.cc
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_dct.cc
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_encode.cc
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_entropy.cc
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_markers.cc
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_tables.cc
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_writer.cc
  DEPS tolvex_base)
