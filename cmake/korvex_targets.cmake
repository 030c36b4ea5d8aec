# How the tree makes its targets: the module libraries, the programs over them and their Windows
# resources. Included once from the top-level CMakeLists.txt, so every directory (src, tests,
# bench, and the fuzz build around the tree) uses the same helpers.

# One static library per module; dependencies point one way:
# cmd -> desktop/auth/workspace -> trace/log -> er -> platform -> base (scripts/check-layering).
function(korvex_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  add_library(korvex_${name} STATIC ${M_SOURCES})
  target_include_directories(korvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(korvex_${name} PUBLIC ${M_DEPS} PRIVATE korvex_warnings)
endfunction()

# Sources of a module directory (backend folders excluded).
function(korvex_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# A program of src/cmd/<name>. The programs are GUI-subsystem executables on Windows: no console
# window. Each entry's logic lives in a small library (korvex_cmd_<name>) so the tests can drive it;
# main.cpp stays thin. The remaining arguments are the modules the logic links.
function(korvex_program name)
  file(GLOB logic CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/cmd/${name}/*.cpp)
  list(FILTER logic EXCLUDE REGEX "/main\\.cpp$")
  add_library(korvex_cmd_${name} STATIC ${logic})
  target_include_directories(korvex_cmd_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(korvex_cmd_${name} PUBLIC ${ARGN} PRIVATE korvex_warnings)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/cmd/${name}/main.cpp)
  target_link_libraries(${name} PRIVATE korvex_cmd_${name} korvex_warnings)
  if(WIN32)
    target_link_options(${name} PRIVATE -mwindows)
    if(EXISTS ${PROJECT_SOURCE_DIR}/resources/${name}.rc)
      korvex_program_resources(${name} ${PROJECT_SOURCE_DIR}/resources/${name}.rc)
    endif()
  endif()
endfunction()

# A native program linked fully statically, like every Windows one: no dynamic loader work
# when it starts. Used for the launcher, whose start is on the way to the application's.
# KORVEX_STATIC tells the libraries' link interfaces to offer archives (see src/desktop and
# src/platform). The sanitizer runtimes cannot be linked statically.
function(korvex_static_program target)
  if(NOT WIN32 AND NOT KORVEX_SANITIZE)
    set_target_properties(${target} PROPERTIES KORVEX_STATIC ON)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# Adds a resource script of resources/ (icon group "APP", manifest, version block) to a Windows
# program. windres also looks up the icon and the manifest along the include path; the rc
# dependency scan does not see them, so they are listed here. The version header comes from
# resources/resources.cmake.
function(korvex_program_resources target rc)
  set(resource_dir ${PROJECT_SOURCE_DIR}/resources)
  set(generated_dir ${CMAKE_BINARY_DIR}/resources)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${resource_dir} ${generated_dir})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
    ${resource_dir}/program.rci ${resource_dir}/app.ico ${resource_dir}/app.manifest
    ${generated_dir}/korvex_version.h)
endfunction()
