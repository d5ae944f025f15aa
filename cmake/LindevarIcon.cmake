# The application icon: config/icons/lindevar.svg rendered at build time to one PNG per size
# (${CMAKE_BINARY_DIR}/icons/lindevar-<N>.png, RGBA, 8 bits per channel, fully opaque) and embedded
# into a generated C++ source.
#
# Included from a CMakeLists.txt it defines
#   lindevar_render_app_icons(<png-list-var> TOOL <target-or-path>)
#     the custom commands producing the PNGs and the target lindevar_app_icon_pngs. TOOL is the
#     lindevar_icon_png_rgba converter (cairo writes opaque renders as RGB; it adds the alpha channel
#     and rejects a render that is the wrong size or not opaque).
#   lindevar_embed_app_icons(<source-var> PNGS <png>...)
#     the custom command generating the source that defines lindevar::platform::embedded_app_icons()
#     (tools/embed_app_icons.cmake).

include_guard(GLOBAL)

set(LINDEVAR_APP_ICON_SVG ${PROJECT_SOURCE_DIR}/config/icons/lindevar.svg)
set(LINDEVAR_APP_ICON_SIZES 16 32 48 64 128 256)
set(LINDEVAR_APP_ICON_DIR ${CMAKE_BINARY_DIR}/icons)

find_program(LINDEVAR_RSVG_CONVERT rsvg-convert)
if(NOT LINDEVAR_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert was not found; it renders the application icon. "
                      "Install it (Debian: apt-get install librsvg2-bin) or set LINDEVAR_RSVG_CONVERT to its path.")
endif()

function(lindevar_render_app_icons png_list_var)
  cmake_parse_arguments(ARG "" "TOOL" "" ${ARGN})
  if(NOT ARG_TOOL)
    message(FATAL_ERROR "lindevar_render_app_icons: TOOL (the lindevar_icon_png_rgba converter) is required")
  endif()
  if(TARGET ${ARG_TOOL})
    set(tool $<TARGET_FILE:${ARG_TOOL}>)
  else()
    set(tool ${ARG_TOOL})
  endif()
  file(MAKE_DIRECTORY ${LINDEVAR_APP_ICON_DIR})
  set(pngs "")
  foreach(size IN LISTS LINDEVAR_APP_ICON_SIZES)
    set(png ${LINDEVAR_APP_ICON_DIR}/lindevar-${size}.png)
    set(raw ${LINDEVAR_APP_ICON_DIR}/lindevar-${size}.render.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${LINDEVAR_RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${raw}
              ${LINDEVAR_APP_ICON_SVG}
      # A sanitized build of the converter must not fail the build over the toolkit's own leaks.
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${tool} ${raw} ${png} ${size}
      COMMAND ${CMAKE_COMMAND} -E remove ${raw}
      DEPENDS ${LINDEVAR_APP_ICON_SVG} ${ARG_TOOL}
      COMMENT "Rendering the application icon at ${size} px"
      VERBATIM)
    list(APPEND pngs ${png})
  endforeach()
  if(NOT TARGET lindevar_app_icon_pngs)
    add_custom_target(lindevar_app_icon_pngs DEPENDS ${pngs})
  endif()
  set(${png_list_var} ${pngs} PARENT_SCOPE)
endfunction()

function(lindevar_embed_app_icons source_var)
  cmake_parse_arguments(ARG "" "" "PNGS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/embedded_app_icons.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${source} "-DSIZES=${LINDEVAR_APP_ICON_SIZES}"
            -DPNG_DIR=${LINDEVAR_APP_ICON_DIR} -P ${PROJECT_SOURCE_DIR}/tools/embed_app_icons.cmake
    DEPENDS ${ARG_PNGS} ${PROJECT_SOURCE_DIR}/tools/embed_app_icons.cmake
    COMMENT "Embedding the application icon"
    VERBATIM)
  set(${source_var} ${source} PARENT_SCOPE)
endfunction()
