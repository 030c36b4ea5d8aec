# The configure-time check of release keys, alone, for the test of its cases
# (release_keys_setting_test.py):
#   cmake -DKEYS=<setting> [-DREQUIRED=ON] -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P check_release_keys.cmake
set(CMAKE_BINARY_DIR ${WORK_DIR})
include(${SOURCE_DIR}/cmake/release_keys.cmake)
korvex_check_release_keys("${KEYS}" KORVEX_RELEASE_PUBLIC_KEYS out)
korvex_report_release_keys("${out}" "${REQUIRED}")
message(STATUS "accepted: [${out}]")
