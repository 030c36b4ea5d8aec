# Windows resources of the two programs: icon group "APP", application manifest and version block
# (added to a program by korvex_program_resources, cmake/korvex_targets.cmake).
# The version numbers come from KORVEX_SHELL_VERSION through a generated header, which windres
# reads more reliably than quoted -D definitions.
if(NOT KORVEX_SHELL_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "KORVEX_SHELL_VERSION must start with MAJOR.MINOR.PATCH, got '${KORVEX_SHELL_VERSION}'")
endif()
set(KORVEX_VERSION_MAJOR ${CMAKE_MATCH_1})
set(KORVEX_VERSION_MINOR ${CMAKE_MATCH_2})
set(KORVEX_VERSION_PATCH ${CMAKE_MATCH_3})
set(KORVEX_RESOURCE_GEN_DIR ${CMAKE_BINARY_DIR}/resources)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${KORVEX_RESOURCE_GEN_DIR}/korvex_version.h @ONLY)
