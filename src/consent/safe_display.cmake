tolvex_add_library(tolvex_safe_display SOURCES ${CMAKE_CURRENT_LIST_DIR}/safe_display.cc DEPS tolvex_base)
