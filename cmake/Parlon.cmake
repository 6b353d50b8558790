# parlon_library(<target> [SOURCE_DIR <dir>] [DEPS ...] [TEST_DEPS ...])
#
# A library (shared with PARLON_SHARED_LIBS, else static) from every .cpp/.c under SOURCE_DIR (default src/; "." takes the whole folder
# but its include/, tests/, fuzz/ and bench/), with include/ as its public header folder. Every tests/*_test.cpp becomes one GoogleTest executable named
# <target>_<file>, linked with the library, TEST_DEPS, the sources in tests/support/ and
# tools/test_support (the process guard and the polling wait every test uses).
function(parlon_library target)
  cmake_parse_arguments(A "" "SOURCE_DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_SOURCE_DIR)
    set(A_SOURCE_DIR src)
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/${A_SOURCE_DIR}/*.cpp ${dir}/${A_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "^${dir}/(\\./)?(include|tests|fuzz|bench)/")
  if(srcs)
    add_library(${target} ${PARLON_LIBRARY_KIND} ${srcs})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/${A_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    # Headers only, so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY PARLON_LIBRARIES ${target})
  parlon_tests(${target} ${dir}/tests DEPS ${A_TEST_DEPS})
endfunction()

# parlon_tests(<target> <tests dir> [DEPS ...])
function(parlon_tests target tdir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${tdir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${tdir}/support/*.cpp)
  if(support)
    add_library(${target}_testsupport STATIC ${support})
    target_include_directories(${target}_testsupport PUBLIC ${tdir})
    target_link_libraries(${target}_testsupport PUBLIC ${target} ${A_DEPS} test_support GTest::gtest GTest::gmock)
    set(support_lib ${target}_testsupport)
  endif()
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(exe ${target}_${name})
    add_executable(${exe} ${t})
    target_include_directories(${exe} PRIVATE ${tdir})
    target_link_libraries(${exe} PRIVATE ${target} ${support_lib} ${A_DEPS} test_support GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      PARLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PARLON_BINARY_DIR="${PROJECT_BINARY_DIR}"
      PARLON_TEST_DIR="${tdir}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# parlon_fuzzers(<library> [DEPS ...])
#
# With PARLON_FUZZ, one libFuzzer executable per fuzz/*.cpp of the calling folder, linked with the
# library, DEPS and the sources in fuzz/support/. Each is named <folder>_<file>, as scripts/test
# finds them.
function(parlon_fuzzers library)
  if(NOT PARLON_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/support/*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(name ${f} NAME_WE)
    add_executable(${folder}_${name} ${f} ${support})
    target_link_libraries(${folder}_${name} PRIVATE ${library} ${A_DEPS})
    target_link_options(${folder}_${name} PRIVATE -fsanitize=fuzzer)
    # The content stack's default log bridge, where the target does not bring the application's.
    set_target_properties(${folder}_${name} PROPERTIES PARLON_APPLOG_DEFAULT ON)
  endforeach()
endfunction()
