tolvex_add_library(tolvex_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc DEPS tolvex_base)
add_executable(tolvex-agent ${CMAKE_CURRENT_LIST_DIR}/entry.cc)
target_link_libraries(tolvex-agent PRIVATE tolvex_app)
set_target_properties(tolvex-agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
