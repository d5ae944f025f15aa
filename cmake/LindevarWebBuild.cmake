# cmake -DWEB_DIR=<web> -DNPM=<npm> -DINPUTS=<a|b|...> -DOUTPUTS=<a|b|...> -P LindevarWebBuild.cmake
# Brings web/node_modules and web/dist up to date for one build tree. Every tree shares them, so
# this does only what no tree has done yet: `npm ci` when package.json or the lock file changed
# since the last install, `vite build` when an output is older than an input. A lock keeps two trees
# from doing it at the same time. The limits nest: the lock is waited for a little longer than
# another tree's install and build may take (400 s + 150 s), and the three together stay within
# web_dist_built's CTest limit (tests/unit/assets/CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" inputs "${INPUTS}")
string(REPLACE "|" ";" outputs "${OUTPUTS}")

file(LOCK ${WEB_DIR}/.build.lock GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "Could not lock ${WEB_DIR}/.build.lock: ${locked}")
endif()

# npm ci empties node_modules first, so a stamp there vanishes with a failed install.
set(installed ${WEB_DIR}/node_modules/.lindevar-npm-ci)
set(build FALSE)
# IS_NEWER_THAN also holds when either file is missing.
if(${WEB_DIR}/package.json IS_NEWER_THAN ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the page's npm packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} TIMEOUT 400
    COMMAND_ERROR_IS_FATAL ANY)
  file(TOUCH ${installed})
  set(build TRUE)
endif()

foreach(output IN LISTS outputs)
  foreach(input IN LISTS inputs)
    if("${input}" IS_NEWER_THAN "${output}")
      set(build TRUE)
      break()
    endif()
  endforeach()
endforeach()

if(build)
  message(STATUS "Building the page (vite build)")
  execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${WEB_DIR} TIMEOUT 150 COMMAND_ERROR_IS_FATAL ANY)
endif()
