# HTTP/1.1 client: the response readers (pure over a byte source), URLs and
# redirects, and the requests over net_stream.
tolvex_add_library(tolvex_http
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_reader.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_url.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
  DEPS tolvex_net)
