# Initial-cache script for test and demo builds: builds in the public half of
# the TEST marker key (tests/data/marker-test-key.pem), so that program files
# signed with tools/sign-marker and that key verify.
#   cmake -C tools/sign-marker-test-key.cmake -S . -B build-test ...
# Never use it for a build that is handed out.
set(TOLVEX_MARKER_PUBKEY "04b906e07bf7345c13fa92a847547ceebad26e2321495a217f25b8637217f58b02993e8fa1a55326130569a01a4843b13738e5fa0acef6ef04b14ff1833ff664ba" CACHE STRING "Marker signing key: P-256 uncompressed point, 130 hex digits" FORCE)
