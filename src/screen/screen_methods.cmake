# The screen methods: capture interface (headless on Linux), screenshots,
# frame streams and pushing. Kept apart from tolvex_image so the encoder and
# scaler stay pure code without the RPC layer.
tolvex_add_library(tolvex_screen
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_diff.cc
    ${CMAKE_CURRENT_LIST_DIR}/yield_state.cc
    ${CMAKE_CURRENT_LIST_DIR}/screen_common.cc
    ${CMAKE_CURRENT_LIST_DIR}/screen_platform_linux.cc
    ${CMAKE_CURRENT_LIST_DIR}/screenshot.cc
    ${CMAKE_CURRENT_LIST_DIR}/frame_stream.cc
    ${CMAKE_CURRENT_LIST_DIR}/frame_batch.cc
    ${CMAKE_CURRENT_LIST_DIR}/screen_push.cc
    ${CMAKE_CURRENT_LIST_DIR}/screen_install.cc
  DEPS tolvex_image tolvex_rpc_dispatch tolvex_diag tolvex_json tolvex_base)
