tolvex_add_library(tolvex_json
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/arena.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_parse.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_value.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_write.cc
    ${CMAKE_CURRENT_LIST_DIR}/strbuf.cc
  DEPS tolvex_base)
