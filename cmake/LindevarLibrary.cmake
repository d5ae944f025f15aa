# lindevar_library(<name> [SOURCES ...] [PUBLIC ...] [PRIVATE ...])
# A static library of the program: its headers are included as "<folder>/<file>.hpp" from src/,
# PUBLIC and PRIVATE list what it links. Sources may be added later with target_sources.
function(lindevar_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lindevar_library(${name}): unexpected arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
endfunction()
