# Brotli as Brotli::decoder (the shell's asset server) and Brotli::encoder (the assets tests).
# Natively Debian's libbrotli-dev. Debian has no brotli for the cross compiler, so for it the
# libraries are built from the upstream tarball of Debian 12's source package, fetched once per
# build folder and used only when its SHA-256 is the one that package's .dsc lists.

if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
  add_library(Brotli::decoder ALIAS PkgConfig::BROTLIDEC)
  add_library(Brotli::encoder ALIAS PkgConfig::BROTLIENC)
  return()
endif()

set(_brotli_url http://deb.debian.org/debian/pool/main/b/brotli/brotli_1.0.9.orig.tar.gz)
set(_brotli_sha256 f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46)
set(_brotli_dir ${CMAKE_BINARY_DIR}/_deps)
set(_brotli_tarball ${_brotli_dir}/brotli_1.0.9.orig.tar.gz)
set(_brotli_src ${_brotli_dir}/brotli-1.0.9/c)

# Checked by hand rather than with EXPECTED_HASH, which reports an unreachable server as a digest
# mismatch and never names the address.
set(_brotli_sha256_found "")
if(EXISTS ${_brotli_tarball})
  file(SHA256 ${_brotli_tarball} _brotli_sha256_found)
endif()
if(NOT _brotli_sha256_found STREQUAL _brotli_sha256)
  message(STATUS "Downloading ${_brotli_url}")
  file(DOWNLOAD ${_brotli_url} ${_brotli_tarball}.part STATUS _brotli_status)
  list(GET _brotli_status 0 _brotli_code)
  if(NOT _brotli_code EQUAL 0)
    file(REMOVE ${_brotli_tarball}.part)
    list(GET _brotli_status 1 _brotli_error)
    message(FATAL_ERROR "The cross build needs brotli's sources and could not download ${_brotli_url}: "
      "${_brotli_error}. Check that deb.debian.org is reachable and configure again.")
  endif()
  file(SHA256 ${_brotli_tarball}.part _brotli_sha256_found)
  if(NOT _brotli_sha256_found STREQUAL _brotli_sha256)
    file(REMOVE ${_brotli_tarball}.part)
    message(FATAL_ERROR "${_brotli_url} has SHA-256 ${_brotli_sha256_found}, not the pinned ${_brotli_sha256}: "
      "refusing to build it.")
  endif()
  file(RENAME ${_brotli_tarball}.part ${_brotli_tarball})
  file(REMOVE_RECURSE ${_brotli_dir}/brotli-1.0.9)
endif()
if(NOT EXISTS ${_brotli_src}/include/brotli/decode.h)
  file(ARCHIVE_EXTRACT INPUT ${_brotli_tarball} DESTINATION ${_brotli_dir} PATTERNS brotli-1.0.9/c)
endif()

enable_language(C)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
# The library's own layout: common code shared by the decoder and the encoder. Its warnings are
# not ours to mend, and its headers are system headers to our code.
foreach(part common dec enc)
  file(GLOB _brotli_sources ${_brotli_src}/${part}/*.c)
  add_library(brotli${part} STATIC EXCLUDE_FROM_ALL ${_brotli_sources})
  target_include_directories(brotli${part} SYSTEM PUBLIC ${_brotli_src}/include)
  target_compile_options(brotli${part} PRIVATE -w)
  if(NOT part STREQUAL "common")
    target_link_libraries(brotli${part} PUBLIC brotlicommon)
  endif()
endforeach()
add_library(Brotli::decoder ALIAS brotlidec)
add_library(Brotli::encoder ALIAS brotlienc)
