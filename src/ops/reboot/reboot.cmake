# sys.reboot: the consent gate, the delay and the detached reboot command.
tolvex_add_library(tolvex_reboot
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/reboot.cc
    ${CMAKE_CURRENT_LIST_DIR}/reboot_run.cc
  DEPS tolvex_consent tolvex_rpc_dispatch tolvex_proc tolvex_diag)
