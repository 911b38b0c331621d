# The headers nearly every unit includes (the standard library's and Asio's)
# are parsed once per build, into one precompiled header that every target
# reaching Asio reuses. Others do without: Asio's headers define objects that
# need its compiled part.
# A compiler launcher (ccache) caches nothing that reads a precompiled header,
# so with one the default is off.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_orvex_pch_default OFF)
else()
  set(_orvex_pch_default ON)
endif()
option(ORVEX_PCH "precompile the common headers once for every target" ${_orvex_pch_default})
if(ORVEX_PCH)
  # Written only when its content changes: a fresh date would rebuild the
  # header after every configure.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/orvex_pch.cpp CONTENT "")
  add_library(orvex_pch OBJECT ${CMAKE_BINARY_DIR}/orvex_pch.cpp)
  target_include_directories(orvex_pch PUBLIC ${PROJECT_SOURCE_DIR})
  target_precompile_headers(orvex_pch PRIVATE
    <string> <string_view> <vector> <memory> <optional> <chrono> <functional> <map>
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>)
endif()
function(orvex_use_pch target)
  set(asio OFF)
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep})
      get_target_property(a ${dep} ORVEX_ASIO)
      if(a OR dep STREQUAL "orvex_boost")
        set(asio ON)
      endif()
    endif()
  endforeach()
  if(asio)
    set_target_properties(${target} PROPERTIES ORVEX_ASIO ON)
    if(TARGET orvex_pch)
      target_precompile_headers(${target} REUSE_FROM orvex_pch)
    endif()
  endif()
endfunction()

# orvex_library(<target> SOURCES ... [DEPS ...])
#   One library target per package; the repository root is the include root,
#   so headers are included as "lib/chan/chan.h", "log/logger.h", ...
function(orvex_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  orvex_use_pch(${target} ${A_DEPS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

# orvex_test(<target> SOURCES ... [DEPS ...])
#   A GoogleTest binary beside the code; every case is registered with CTest.
#   Under a cross build, CMAKE_CROSSCOMPILING_EMULATOR (qemu) runs it. A
#   parameterised case is named by its name generator (or index) alone: the
#   printed value of a struct parameter is its raw bytes, pointers included,
#   which change from build to build and between architectures.
function(orvex_test target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  orvex_use_pch(${target} ${A_DEPS})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# orvex_package(<target> [DEPS ...] [TEST_DEPS ...])
#   The usual package: every *.cpp of the directory except *_test.cpp makes
#   the library; every *_test.cpp goes into one test binary <target>_test.
function(orvex_package target)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  orvex_library(${target} SOURCES ${srcs} DEPS ${A_DEPS})
  if(tests)
    orvex_test(${target}_test SOURCES ${tests} DEPS ${target} ${A_TEST_DEPS})
  endif()
endfunction()
