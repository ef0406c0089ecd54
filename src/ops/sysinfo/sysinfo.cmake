# System description, sys.stats and sys.nics, read from /proc, /sys and /etc.
tolvex_add_library(tolvex_sysinfo
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_scan.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_parse.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_parse_net.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_read.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_os.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_stats.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_nics.cc
    ${CMAKE_CURRENT_LIST_DIR}/sysinfo_netlink.cc
    ${CMAKE_CURRENT_LIST_DIR}/statistics_methods.cc
  DEPS tolvex_rpc_dispatch tolvex_sys tolvex_json tolvex_base)
