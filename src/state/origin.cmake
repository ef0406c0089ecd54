# Server origin: the signed marker at the end of a program file, the origin
# decision, and server address parsing.
tolvex_add_library(tolvex_origin
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/marker.cc
    ${CMAKE_CURRENT_LIST_DIR}/origin.cc
    ${CMAKE_CURRENT_LIST_DIR}/origin_url.cc
  DEPS tolvex_json tolvex_diag mbedcrypto)
