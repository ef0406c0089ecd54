tolvex_add_fuzzer(admin_auth_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/admin_auth_fuzz.cc DEPS tolvex_admin)
