# Administrator verification: the built-in keys, the hybrid key exchange of
# each connection and the check of signed requests.
tolvex_add_library(tolvex_admin
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/admin_key.cc
    ${CMAKE_CURRENT_LIST_DIR}/admin_derive.cc
    ${CMAKE_CURRENT_LIST_DIR}/admin_auth.cc
    ${CMAKE_CURRENT_LIST_DIR}/admin_verifier.cc
  DEPS tolvex_rpc_session tolvex_crypto tolvex_json tolvex_base mbedcrypto)
