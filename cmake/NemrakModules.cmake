# Module bookkeeping: module `a/b/c` is include/nemrak/a/b/c.hpp + src/a/b/c.cpp.
# Each group is one static library; a module's source joins it once the file
# exists (the glob is re-checked at build time).

set(NEMRAK_ALL_GROUPS "" CACHE INTERNAL "")

# Unity batches: a library group or test program compiles NEMRAK_UNITY_BATCH
# of its sources at a time as one translation unit. Most of a torch unit's
# cost is libtorch's headers and the templates they instantiate, whatever
# the source holds, so a batch costs little more than one of its files.
# Off, every source is its own unit (quicker rebuilds of one file).
option(NEMRAK_UNITY_BUILD "Compile library and test sources in unity batches" ON)
set(NEMRAK_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
function(nemrak_unity target)
  if(NEMRAK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${NEMRAK_UNITY_BATCH})
  endif()
endfunction()

# One object library carries libtorch's precompiled header; every torch target
# reuses it so that torch/torch.h is parsed once per configuration.
function(nemrak_torch_pch)
  if(TARGET nemrak_torch_pch)
    return()
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/torch_pch.cpp" "// precompiled-header anchor\n")
  add_library(nemrak_torch_pch OBJECT "${CMAKE_BINARY_DIR}/torch_pch.cpp")
  target_link_libraries(nemrak_torch_pch PUBLIC ${TORCH_LIBRARIES})
  target_precompile_headers(nemrak_torch_pch PRIVATE <torch/torch.h>)
endfunction()

function(nemrak_use_torch target)
  nemrak_torch_pch()
  target_link_libraries(${target} PUBLIC ${TORCH_LIBRARIES})
  target_precompile_headers(${target} REUSE_FROM nemrak_torch_pch)
endfunction()

function(nemrak_group name)
  cmake_parse_arguments(G "TORCH" "" "MODULES;DEPS" ${ARGN})
  set(sources "")
  foreach(m IN LISTS G_MODULES)
    set_property(GLOBAL PROPERTY "NEMRAK_GROUP_OF_${m}" ${name})
    set_property(GLOBAL APPEND PROPERTY NEMRAK_MODULES ${m})
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${m}.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    file(WRITE "${CMAKE_BINARY_DIR}/empty_${name}.cpp" "// group without sources yet\n")
    set(sources "${CMAKE_BINARY_DIR}/empty_${name}.cpp")
  endif()
  add_library(nemrak_${name} STATIC ${sources})
  nemrak_unity(nemrak_${name})
  target_include_directories(nemrak_${name} PUBLIC "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(nemrak_${name} PUBLIC ${G_DEPS})
  if(G_TORCH)
    nemrak_use_torch(nemrak_${name})
  endif()
  set_property(GLOBAL PROPERTY "NEMRAK_GROUP_TORCH_${name}" ${G_TORCH})
  set(NEMRAK_ALL_GROUPS ${NEMRAK_ALL_GROUPS} ${name} CACHE INTERNAL "")
endfunction()

# The group that owns a test or benchmark file named <prefix><module>[_<more>].cpp
# under <dir>: the longest module name that matches. Empty when none does.
function(nemrak_owner_group out dir stem)
  set(candidate "${stem}")
  while(TRUE)
    if(dir)
      set(key "${dir}/${candidate}")
    else()
      set(key "${candidate}")
    endif()
    get_property(group GLOBAL PROPERTY "NEMRAK_GROUP_OF_${key}")
    if(group)
      set(${out} ${group} PARENT_SCOPE)
      return()
    endif()
    string(FIND "${candidate}" "_" pos REVERSE)
    if(pos LESS 1)
      break()
    endif()
    string(SUBSTRING "${candidate}" 0 ${pos} candidate)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(nemrak_link_owner target group)
  if(group)
    target_link_libraries(${target} PRIVATE nemrak_${group})
    get_property(torch GLOBAL PROPERTY "NEMRAK_GROUP_TORCH_${group}")
    set(groups ${group})
  else()
    # Files that span several groups link them all.
    foreach(g IN LISTS NEMRAK_ALL_GROUPS)
      target_link_libraries(${target} PRIVATE nemrak_${g})
      get_property(t GLOBAL PROPERTY "NEMRAK_GROUP_TORCH_${g}")
      if(t)
        set(torch TRUE)
      endif()
    endforeach()
  endif()
  if(torch)
    nemrak_use_torch(${target})
  endif()
endfunction()

# Test programs: one per library group. tests/<dir>/test_<module>[_<topic>].cpp
# joins test_<group> of the group that owns <module>; a file that no module
# owns joins the program of its top folder (tests/app/* -> test_app), which
# links every group. Each program compiles in unity batches and runs as
# NEMRAK_TEST_SHARDS CTest entries, a gtest shard each.
function(nemrak_add_tests)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/test_*.cpp")
  # The benchmark tooling's tests come with it (nemrak_add_bench_inputs).
  list(FILTER tests EXCLUDE REGEX "/tests/bench/")
  set(programs "")
  foreach(t IN LISTS tests)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${t}")
    get_filename_component(dir "${rel}" DIRECTORY)
    get_filename_component(name "${rel}" NAME_WE)
    string(REGEX REPLACE "^test_" "" stem "${name}")
    nemrak_owner_group(program "${dir}" "${stem}")
    if(NOT program)
      string(REGEX REPLACE "/.*" "" program "${dir}")
    endif()
    list(APPEND sources_${program} "${t}")
    list(APPEND programs ${program})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    set(exe "test_${program}")
    add_executable(${exe} ${sources_${program}})
    # Tests also reach the private headers beside the sources (src/<dir>/<module>_detail.hpp).
    target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      NEMRAK_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
      NEMRAK_TEST_OUTPUT="${CMAKE_BINARY_DIR}/test-output")
    if(program IN_LIST NEMRAK_ALL_GROUPS)
      nemrak_link_owner(${exe} ${program})
    else()
      nemrak_link_owner(${exe} "")
    endif()
    nemrak_unity(${exe})
    nemrak_add_sharded_test(${exe})
  endforeach()
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test-output")
endfunction()

# CTest entries test_<program>:<i> running shard i of the program's cases,
# so that CTest spreads a large program over the cores. Every case runs in
# exactly one shard; a program that a test re-runs as rank processes leaves
# the shard variables out of their environment (tests/ranks.hpp).
set(NEMRAK_TEST_SHARDS 3 CACHE STRING "CTest entries per test program")
function(nemrak_add_sharded_test exe)
  math(EXPR last "${NEMRAK_TEST_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${exe}:${i} COMMAND ${exe})
    set_tests_properties(${exe}:${i} PROPERTIES ENVIRONMENT
      "OMP_NUM_THREADS=1;GTEST_TOTAL_SHARDS=${NEMRAK_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# One executable per benchmark file: bench/bench_<flat module>[_<topic>].cpp, where
# the flat module name is its path with '_' for '/' (bench_data_parsers_vexa_xml.cpp).
function(nemrak_bench_group out stem)
  get_property(modules GLOBAL PROPERTY NEMRAK_MODULES)
  set(best "")
  set(best_len 0)
  foreach(m IN LISTS modules)
    string(REPLACE "/" "_" flat "${m}")
    string(LENGTH "${flat}" len)
    string(FIND "${stem}_" "${flat}_" pos)
    if(pos EQUAL 0 AND len GREATER best_len)
      get_property(best GLOBAL PROPERTY "NEMRAK_GROUP_OF_${m}")
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# nemrak_bench_inputs writes the benchmarks' input set (by default into
# NEMRAK_BENCH_INPUTS_DIR, where the benchmarks look unless $NEMRAK_BENCH_DATA
# names another). It needs no benchmark library, so every build has it and
# its test, the sanitizer build included.
function(nemrak_add_bench_inputs)
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/inputs/*.cpp")
  add_executable(nemrak_bench_inputs ${sources})
  target_link_libraries(nemrak_bench_inputs PRIVATE nemrak_core opencv_imgcodecs opencv_imgproc)
  target_compile_definitions(nemrak_bench_inputs PRIVATE
    NEMRAK_BENCH_DEFAULT_DATA="${NEMRAK_BENCH_INPUTS_DIR}")
  if(NEMRAK_BUILD_TESTS)
    add_executable(test_bench_inputs "${PROJECT_SOURCE_DIR}/tests/bench/test_inputs.cpp"
                                     "${PROJECT_SOURCE_DIR}/bench/inputs/sha256.cpp")
    target_include_directories(test_bench_inputs PRIVATE "${PROJECT_SOURCE_DIR}/tests"
                                                         "${PROJECT_SOURCE_DIR}/bench/inputs")
    target_link_libraries(test_bench_inputs PRIVATE GTest::gtest GTest::gtest_main nemrak_ingest
                                                    opencv_imgcodecs)
    target_compile_definitions(test_bench_inputs PRIVATE
      NEMRAK_TEST_OUTPUT="${CMAKE_BINARY_DIR}/test-output"
      NEMRAK_BENCH_INPUTS="$<TARGET_FILE:nemrak_bench_inputs>")
    add_dependencies(test_bench_inputs nemrak_bench_inputs)
    add_test(NAME test_bench_inputs COMMAND test_bench_inputs)
  endif()
endfunction()

function(nemrak_add_benchmarks)
  file(GLOB benches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/bench_*.cpp")
  foreach(b IN LISTS benches)
    get_filename_component(name "${b}" NAME_WE)
    string(REGEX REPLACE "^bench_" "" stem "${name}")
    nemrak_bench_group(group "${stem}")
    add_executable(${name} "${b}")
    # Like tests, benchmarks reach the private headers beside the sources.
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench"
                                               "${PROJECT_SOURCE_DIR}/src")
    target_compile_definitions(${name} PRIVATE
      NEMRAK_BENCH_DEFAULT_DATA="${NEMRAK_BENCH_INPUTS_DIR}")
    # Benchmarks read the generated PNG inputs whatever their group links.
    target_link_libraries(${name} PRIVATE benchmark::benchmark opencv_imgcodecs)
    nemrak_link_owner(${name} "${group}")
  endforeach()
endfunction()

# `cmake --build <dir> --target nemrak_headers` compiles every public header
# alone (one translation unit each, no precompiled header), so a header that
# leans on what its includer happened to include first fails here. Not part of
# the default build: the torch headers make it a few minutes of work.
function(nemrak_header_check)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/include/nemrak/*.hpp")
  set(units "")
  foreach(h IN LISTS headers)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/include" "${h}")
    string(REGEX REPLACE "[/.]" "_" stem "${rel}")
    set(unit "${CMAKE_BINARY_DIR}/header_check/${stem}.cpp")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "#include \"${rel}\"\n")
    list(APPEND units "${unit}")
  endforeach()
  add_library(nemrak_headers OBJECT EXCLUDE_FROM_ALL ${units})
  target_include_directories(nemrak_headers PRIVATE "${PROJECT_SOURCE_DIR}/include")
  set(deps "")
  foreach(g IN LISTS NEMRAK_ALL_GROUPS)
    list(APPEND deps nemrak_${g})
  endforeach()
  # Include paths and definitions of every dependency, without linking.
  foreach(d IN LISTS deps)
    target_include_directories(nemrak_headers PRIVATE
      $<TARGET_PROPERTY:${d},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(nemrak_headers PRIVATE
      $<TARGET_PROPERTY:${d},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()
