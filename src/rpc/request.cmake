# The handler-facing request interface; operation modules depend on this only.
tolvex_add_library(tolvex_rpc_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/request.cc DEPS tolvex_base)
