tolvex_add_unit_test(net_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tcp_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tls_test.cc
  DEPS tolvex_net)

# The end-to-end tests drive the network layer through this probe; it is
# built next to the agent binary so they find it in TOLVEX_BUILD_DIR.
add_executable(net_probe ${PROJECT_SOURCE_DIR}/tests/tools/net_probe.cc)
target_link_libraries(net_probe PRIVATE tolvex_net)
set_target_properties(net_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
