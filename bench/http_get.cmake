# A 256 MiB download through the agent's http_get and through bare mbedTLS
# (bench/http_get_bench.sh runs both against nginx with curl beside them).
add_executable(http_get_bench ${CMAKE_CURRENT_LIST_DIR}/http_get_bench.cc)
target_link_libraries(http_get_bench PRIVATE tolvex_http mbedtls mbedx509 mbedcrypto)
