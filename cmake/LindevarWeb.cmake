# Builds the page in web/ (npm ci, then vite build into web/dist) and turns web/dist into the
# static library lindevar_web_assets, which defines lindevar::shell::embedded_web_asset_table().
# Included from src/shell/assets/CMakeLists.txt, after lindevar_shell_assets exists.

set(LINDEVAR_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(LINDEVAR_WEB_DIST ${LINDEVAR_WEB_DIR}/dist)
set(LINDEVAR_WEB_MIN_NODE 20.19.0)

find_program(LINDEVAR_NODE node)
find_program(LINDEVAR_NPM npm)
if(NOT LINDEVAR_NODE OR NOT LINDEVAR_NPM)
  message(FATAL_ERROR
    "The page in web/ needs Node.js ${LINDEVAR_WEB_MIN_NODE} or newer and npm, found node='${LINDEVAR_NODE}' "
    "npm='${LINDEVAR_NPM}'. Install them (or set LINDEVAR_NODE / LINDEVAR_NPM) and configure again.")
endif()
execute_process(COMMAND ${LINDEVAR_NODE} --version OUTPUT_VARIABLE _lindevar_node_version
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _lindevar_node_rc)
string(REGEX REPLACE "^v" "" _lindevar_node_version "${_lindevar_node_version}")
if(NOT _lindevar_node_rc EQUAL 0 OR _lindevar_node_version VERSION_LESS LINDEVAR_WEB_MIN_NODE)
  message(FATAL_ERROR
    "The page in web/ needs Node.js ${LINDEVAR_WEB_MIN_NODE} or newer; ${LINDEVAR_NODE} is '${_lindevar_node_version}'.")
endif()

set(_lindevar_web_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-npm-ci.stamp)
add_custom_command(
  OUTPUT ${_lindevar_web_stamp}
  COMMAND ${LINDEVAR_NPM} ci --no-audit --no-fund
  COMMAND ${CMAKE_COMMAND} -E touch ${_lindevar_web_stamp}
  DEPENDS ${LINDEVAR_WEB_DIR}/package-lock.json ${LINDEVAR_WEB_DIR}/package.json
  WORKING_DIRECTORY ${LINDEVAR_WEB_DIR}
  COMMENT "Installing the page's npm packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE _lindevar_web_sources CONFIGURE_DEPENDS ${LINDEVAR_WEB_DIR}/src/*)
set(_lindevar_web_dist_files
  ${LINDEVAR_WEB_DIST}/index.html
  ${LINDEVAR_WEB_DIST}/assets/index-CxQ2icD5.css
  ${LINDEVAR_WEB_DIST}/assets/index-BoFQtZpP.js)
add_custom_command(
  OUTPUT ${_lindevar_web_dist_files}
  COMMAND ${LINDEVAR_NPM} run build
  DEPENDS ${_lindevar_web_stamp} ${_lindevar_web_sources} ${LINDEVAR_WEB_DIR}/index.html
    ${LINDEVAR_WEB_DIR}/vite.config.js
  WORKING_DIRECTORY ${LINDEVAR_WEB_DIR}
  COMMENT "Building the page (vite build)"
  VERBATIM)

set(LINDEVAR_WEB_ASSET_TABLE ${CMAKE_CURRENT_BINARY_DIR}/generated/web_asset_table.cpp)
add_custom_command(
  OUTPUT ${LINDEVAR_WEB_ASSET_TABLE}
  COMMAND ${LINDEVAR_NODE} ${PROJECT_SOURCE_DIR}/tools/gen_web_asset_table.mjs ${LINDEVAR_WEB_DIST}
    ${LINDEVAR_WEB_ASSET_TABLE}
  DEPENDS ${_lindevar_web_dist_files} ${PROJECT_SOURCE_DIR}/tools/gen_web_asset_table.mjs
  COMMENT "Generating the embedded page's asset table"
  VERBATIM)

add_library(lindevar_web_assets STATIC ${LINDEVAR_WEB_ASSET_TABLE})
target_link_libraries(lindevar_web_assets PUBLIC lindevar_shell_assets)
