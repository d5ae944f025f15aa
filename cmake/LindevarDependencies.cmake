# Header-only libraries come from the Debian packages. The cross compiler must not see
# /usr/include as a whole (glibc headers would shadow mingw's), so for it we lay out a
# build-directory folder that holds only the libraries' own trees.
set(LINDEVAR_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${LINDEVAR_THIRD_PARTY_INCLUDE})
foreach(lib boost nlohmann)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/test.sh once to install dependencies")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${LINDEVAR_THIRD_PARTY_INCLUDE}/${lib} SYMBOLIC)
endforeach()

add_library(lindevar_third_party INTERFACE)
target_include_directories(lindevar_third_party SYSTEM INTERFACE ${LINDEVAR_THIRD_PARTY_INCLUDE})
target_compile_definitions(lindevar_third_party INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(WIN32)
  # Asio picks its internal thread type (win_thread or posix_thread) by whether winpthreads'
  # headers came before its own in the translation unit. Two kinds in one program break the
  # one-definition rule: an io_context then never joins its timer thread, which writes into the
  # context after it is freed. Every translation unit gets the kind std::thread uses here.
  target_compile_definitions(lindevar_third_party INTERFACE BOOST_ASIO_HAS_PTHREADS)
  # Boost's texts for system errors (Asio's and Beast's among them) in UTF-8 from FormatMessageW,
  # not in the ANSI code page, which on a Russian system is not UTF-8.
  target_compile_definitions(lindevar_third_party INTERFACE BOOST_SYSTEM_USE_UTF8)
endif()
find_package(Threads REQUIRED)
target_link_libraries(lindevar_third_party INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(lindevar_third_party INTERFACE ws2_32 mswsock)
endif()

if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  if(NOT LINDEVAR_FUZZ)
    find_package(CURL REQUIRED)
  endif()
endif()

if(NOT LINDEVAR_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/LindevarBrotli.cmake)
endif()

# GoogleTest: Debian's prebuilt library natively; built from Debian's sources for the
# cross compiler, whose objects cannot be linked with the host's.
if(NOT LINDEVAR_FUZZ)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(t gtest gtest_main gmock)
      if(NOT TARGET GTest::${t})
        add_library(GTest::${t} ALIAS ${t})
      endif()
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
