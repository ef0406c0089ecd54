tolvex_add_unit_test(reboot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reboot_test.cc DEPS tolvex_reboot)
