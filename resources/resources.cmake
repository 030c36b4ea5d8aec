# Windows resources of the two programs: icon group "APP", application manifest and version block.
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
set(KORVEX_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Adds resources/<program>.rc to the program. windres also looks up the icon and the manifest
# along the include path; the rc dependency scan does not see them, so they are listed here.
function(korvex_program_resources target rc)
  # Callable from any directory: the paths are not taken from the including scope.
  set(KORVEX_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/resources)
  set(KORVEX_RESOURCE_GEN_DIR ${CMAKE_BINARY_DIR}/resources)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${KORVEX_RESOURCE_DIR} ${KORVEX_RESOURCE_GEN_DIR})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
    ${KORVEX_RESOURCE_DIR}/program.rci ${KORVEX_RESOURCE_DIR}/app.ico ${KORVEX_RESOURCE_DIR}/app.manifest
    ${KORVEX_RESOURCE_GEN_DIR}/korvex_version.h)
endfunction()
