# Helpers shared by every folder's CMakeLists.txt.
#
# lr_add_gtest(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#   A GoogleTest executable whose cases are each a CTest entry of their own, named
#   "<name>.<Suite>.<Case>" (so "-R <name>" still picks the whole executable).  The cases are
#   listed by running the executable right after it is linked.  Label "netns" marks tests that
#   need root and network namespaces; they skip themselves when not root (CTest shows them as
#   skipped).  The environment variables LR_SOURCE_DIR / LR_BINARY_DIR are set for them.
# lr_add_fuzzer(NAME <name> SOURCES <files...> [LIBS <targets...>] CORPUS <dir>)
#   Only with LR_FUZZ: a libFuzzer target, run briefly by CTest (label "fuzz") over the committed
#   seed corpus; new inputs go to a scratch folder so the committed corpus stays as it is.
# lr_add_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
#   A Google Benchmark executable (never run by CTest).

include(GoogleTest)

function(lr_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(LR_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Listing runs the executable at build time; a sanitizer build on a busy machine starts
  # slowly, so the listing gets more than the default five seconds.  Parameterised cases are
  # named by their index: their printed values may hold addresses that change from run to run.
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    TEST_LIST ${T_NAME}_cases
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    DISCOVERY_TIMEOUT 60)
  # The cases are known once the executable has listed them, so their properties are set by a
  # script CTest reads after that list (the module's own PROPERTIES would split the
  # environment list apart).
  set(props "ENVIRONMENT [==[LR_SOURCE_DIR=${CMAKE_SOURCE_DIR};LR_BINARY_DIR=${CMAKE_BINARY_DIR}]==] TIMEOUT 300")
  if(T_LABELS)
    string(APPEND props " LABELS [==[${T_LABELS}]==]")
  endif()
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake")
  file(WRITE "${props_file}"
    "if(${T_NAME}_cases)\n  set_tests_properties(\${${T_NAME}_cases} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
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
