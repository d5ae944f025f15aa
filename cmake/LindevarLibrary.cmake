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

# lindevar_embed_texts(<source> HEADER <include> NAMESPACE <namespace> TEXTS <function>=<file> ...)
# Generates <source>, which defines in <namespace> one `std::string_view <function>()` per file
# returning that file's text; <include> declares them. Regenerated when a file changes.
function(lindevar_embed_texts source)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE" "TEXTS" ${ARGN})
  set(files "")
  foreach(entry IN LISTS E_TEXTS)
    string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
    list(APPEND files ${file})
  endforeach()
  list(JOIN E_TEXTS "|" texts)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${source} -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE} "-DTEXTS=${texts}"
      -P ${PROJECT_SOURCE_DIR}/tools/embed_texts.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/tools/embed_texts.cmake
    COMMENT "Embedding the texts declared in ${E_HEADER}"
    VERBATIM)
endfunction()
