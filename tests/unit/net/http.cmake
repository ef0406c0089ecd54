tolvex_add_unit_test(http_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_url_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_reader_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cc
  DEPS tolvex_http)

# The end-to-end tests (tests/e2e/test_http_client.py) and the download
# benchmark drive the client through this probe; it is built next to the
# agent binary so they find it in TOLVEX_BUILD_DIR.
add_executable(http_probe ${PROJECT_SOURCE_DIR}/tests/tools/http_probe.cc)
target_link_libraries(http_probe PRIVATE tolvex_http)
set_target_properties(http_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
