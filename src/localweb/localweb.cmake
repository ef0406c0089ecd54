# The request parser, escaping and page bytes (pure, fuzzed).
tolvex_add_library(tolvex_localweb_pages
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/page_request.cc
    ${CMAKE_CURRENT_LIST_DIR}/html_escape.cc
    ${CMAKE_CURRENT_LIST_DIR}/page_render.cc
    ${CMAKE_CURRENT_LIST_DIR}/page_routes.cc
  DEPS tolvex_base)
# The page server on 127.6.6.6 and the browser opener.
tolvex_add_library(tolvex_localweb
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/page_server.cc
    ${CMAKE_CURRENT_LIST_DIR}/open_browser.cc
  DEPS tolvex_localweb_pages tolvex_net tolvex_proc tolvex_sys tolvex_base)
