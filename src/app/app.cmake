# Command line and the validators other subsystems reuse (no console, no OS).
tolvex_add_library(tolvex_cmdline SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cmdline.cc
  ${CMAKE_CURRENT_LIST_DIR}/validate.cc
  DEPS tolvex_base)

tolvex_add_library(tolvex_app SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/oom.cc
  ${CMAKE_CURRENT_LIST_DIR}/process.cc
  DEPS tolvex_cmdline tolvex_diag tolvex_base)
add_executable(tolvex-agent ${CMAKE_CURRENT_LIST_DIR}/entry.cc)
target_link_libraries(tolvex-agent PRIVATE tolvex_app)
set_target_properties(tolvex-agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
