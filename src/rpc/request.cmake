# The handler-facing request interface and the lifecycle features take part
# in; operation modules depend on these only.
tolvex_add_library(tolvex_rpc_api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request.cc ${CMAKE_CURRENT_LIST_DIR}/lifecycle.cc
  DEPS tolvex_base)
