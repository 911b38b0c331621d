# orvex_library(<target> SOURCES ... [DEPS ...])
#   One library target per package; the repository root is the include root,
#   so headers are included as "lib/chan/chan.h", "log/logger.h", ...
function(orvex_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

# orvex_test(<target> SOURCES ... [DEPS ...])
#   A GoogleTest binary beside the code; every case is registered with CTest.
#   Under a cross build, CMAKE_CROSSCOMPILING_EMULATOR (qemu) runs it.
function(orvex_test target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target}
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
