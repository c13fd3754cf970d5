include(GoogleTest)

# lv_add_test(NAME SOURCES a.cc b.cc LIBS lv_x lv_y [LABELS integration] [TIMEOUT s] [CONCURRENCY]
#             [ENV VAR=value ...] [SERIAL])
# CONCURRENCY marks a test that the ThreadSanitizer pass runs too; ENV sets variables for ctest's
# runs only (a short form of a long test, say); SERIAL runs it with no other test beside it.
function(lv_add_test name)
  cmake_parse_arguments(T "CONCURRENCY;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/test_env.cc)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/test_env.cc PROPERTIES COMPILE_DEFINITIONS
    "LV_SOURCE_DIR_DEFAULT=\"${PROJECT_SOURCE_DIR}\";LV_BINARY_DIR_DEFAULT=\"${PROJECT_BINARY_DIR}\"")
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(labels ${T_LABELS})
  if(T_CONCURRENCY)
    list(APPEND labels concurrency)
    if(NOT TARGET lv_concurrency_tests)
      add_custom_target(lv_concurrency_tests)
    endif()
    add_dependencies(lv_concurrency_tests ${name})
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${props})
  # List-valued properties do not survive the discovery's argument passing (a second label or
  # variable would become a property name): a file of ours, read after the discovered list,
  # sets them on every test of the executable.
  set(extra "")
  if(labels)
    string(APPEND extra " LABELS [==[${labels}]==]")
  endif()
  if(T_ENV)
    string(APPEND extra " ENVIRONMENT [==[${T_ENV}]==]")
  endif()
  if(extra)
    set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake")
    file(WRITE "${props_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${extra})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
  endif()
endfunction()

# lv_add_fuzzer(NAME SOURCES f.cc LIBS lv_x CORPUS dir): a libFuzzer target, built only with
# -DLV_FUZZ=ON and clang; ctest runs it over its corpus for a few seconds (label "fuzz").
function(lv_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT LV_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET lv_fuzzers)
    add_custom_target(lv_fuzzers)
  endif()
  add_dependencies(lv_fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME fuzz_${name}
    COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${F_SECONDS} -timeout=10 '${work}' '${F_CORPUS}'")
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# lv_add_bench(NAME SOURCES a.cc LIBS lv_x): a Google Benchmark program that bench/run runs.
function(lv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY LV_BENCHES ${name})
endfunction()
