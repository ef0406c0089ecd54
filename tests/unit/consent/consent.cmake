tolvex_add_unit_test(consent_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/consent_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_mode_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/consent_gate_test.cc
  DEPS tolvex_consent)

tolvex_add_unit_test(admin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_test.cc DEPS tolvex_admin)
target_compile_definitions(admin_test PRIVATE TOLVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
