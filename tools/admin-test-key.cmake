# Initial-cache script for the administrator test build: everything of
# tools/sign-marker-test-key.cmake, plus the TEST administrator key set
# (tests/data/admin-test-key) and a default origin on a fixed loopback
# port, so that the dev server started there is this build's official
# server and administrators can be verified against it.
#   cmake -C tools/admin-test-key.cmake -S . -B build-admin ...
# Never use it for a build that is handed out.
include(${CMAKE_CURRENT_LIST_DIR}/sign-marker-test-key.cmake)
set(_admin_dir ${CMAKE_CURRENT_LIST_DIR}/../tests/data/admin-test-key)
file(READ ${_admin_dir}/key-id.txt _admin_id)
file(READ ${_admin_dir}/ec-public.hex _admin_ec)
string(STRIP "${_admin_id}" _admin_id)
string(STRIP "${_admin_ec}" _admin_ec)
set(TOLVEX_ADMIN_KEY_ID "${_admin_id}" CACHE STRING "Administrator key identifier" FORCE)
set(TOLVEX_ADMIN_EC_PUBKEY "${_admin_ec}" CACHE STRING "Administrator P-256 public key, 130 hex digits" FORCE)
get_filename_component(_admin_mlkem ${_admin_dir}/mlkem-public.bin ABSOLUTE)
set(TOLVEX_ADMIN_MLKEM_PUBKEY_FILE "${_admin_mlkem}" CACHE FILEPATH "File holding the administrator's 1184-byte ML-KEM-768 encapsulation key" FORCE)
set(TOLVEX_DEFAULT_SERVER "ws://127.0.0.1:47815" CACHE STRING "Default server origin URL (empty: none built in)" FORCE)
