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

file(GLOB_RECURSE _lindevar_web_sources CONFIGURE_DEPENDS ${LINDEVAR_WEB_DIR}/src/*)
set(_lindevar_web_inputs ${LINDEVAR_WEB_DIR}/package.json ${LINDEVAR_WEB_DIR}/package-lock.json
  ${_lindevar_web_sources} ${LINDEVAR_WEB_DIR}/index.html ${LINDEVAR_WEB_DIR}/vite.config.js
  ${PROJECT_SOURCE_DIR}/cmake/LindevarWebBuild.cmake)
set(_lindevar_web_dist_files
  ${LINDEVAR_WEB_DIST}/index.html
  ${LINDEVAR_WEB_DIST}/assets/index-CxQ2icD5.css
  ${LINDEVAR_WEB_DIST}/assets/index-BoFQtZpP.js)
# web/node_modules and web/dist are shared by every build tree: the script skips what another tree
# already brought up to date, so a second tree costs no second install.
add_custom_command(
  OUTPUT ${_lindevar_web_dist_files}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${LINDEVAR_WEB_DIR} -DNPM=${LINDEVAR_NPM}
    "-DINPUTS=$<JOIN:${_lindevar_web_inputs},|>" "-DOUTPUTS=$<JOIN:${_lindevar_web_dist_files},|>"
    -P ${PROJECT_SOURCE_DIR}/cmake/LindevarWebBuild.cmake
  DEPENDS ${_lindevar_web_inputs}
  COMMENT "Bringing the page up to date (npm ci, vite build)"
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
