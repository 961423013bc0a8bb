# Helpers shared by every folder's CMakeLists.txt.
#
# lr_add_gtest(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#   A GoogleTest executable registered with CTest (one CTest entry per executable).
#   Label "netns" marks tests that need root and network namespaces; they skip themselves
#   when not root.  The environment variable LR_SOURCE_DIR / LR_BINARY_DIR are set for them.
# lr_add_fuzzer(NAME <name> SOURCES <files...> [LIBS <targets...>] CORPUS <dir>)
#   Only with LR_FUZZ: a libFuzzer target, run briefly by CTest (label "fuzz") over the committed
#   seed corpus; new inputs go to a scratch folder so the committed corpus stays as it is.
# lr_add_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
#   A Google Benchmark executable (never run by CTest).

function(lr_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(LR_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
    ENVIRONMENT "LR_SOURCE_DIR=${CMAKE_SOURCE_DIR};LR_BINARY_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

function(lr_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT LR_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(scratch ${CMAKE_BINARY_DIR}/fuzz-scratch/${F_NAME})
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -max_total_time=4 -timeout=10 -rss_limit_mb=2048 ${scratch} ${F_CORPUS})
  set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 120)
endfunction()

function(lr_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(LR_FUZZ OR LR_SANITIZE)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
