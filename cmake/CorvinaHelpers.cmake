# Adds every direct sub-folder of the current folder that has a CMakeLists.txt, so that
# each area (tests/<area>, bench/<area>, tools/<tool>) registers itself without a shared list.
function(corvina_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Unity builds of the large libraries: their sources are compiled in batches of
# CORVINA_UNITY_BATCH_SIZE, so the heavy headers (Qt, JSON, logging, protobuf) are parsed, and the
# templates they share instantiated and compiled, once a batch instead of once a file: under the
# sanitizers' instrumentation the code generation of those instantiations costs more than the
# parsing. A batch's first file pays some four seconds of header parsing and each batch compiles
# the shared instantiations again, so batches of 32 (most libraries in one, the network library
# in three) cost a sanitized build several CPU-minutes less than batches of eight; they still fit
# a small machine's memory. A file whose file-local names clash with a neighbour's is named after
# SKIP and compiled alone.
#   corvina_unity_build(<target> [SKIP file...])
option(CORVINA_UNITY_BUILD "Compile the large libraries in batches (unity build)" ON)
set(CORVINA_UNITY_BATCH_SIZE 32 CACHE STRING "Sources a unity batch holds at most")
function(corvina_unity_build target)
  cmake_parse_arguments(A "" "" "SKIP" ${ARGN})
  if(NOT CORVINA_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVINA_UNITY_BATCH_SIZE})
  # GCC takes a source file included into a batch for a header, and warns that a test fixture of
  # the file's anonymous namespace is the base of a type with linkage: true of a header, not here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  if(A_SKIP)
    set_source_files_properties(${A_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# corvina_add_test(<name> COMMAND <program> [args...] [WORKING_DIRECTORY dir])
# One CTest entry whose program runs under the test reaper (tests/support/test_reaper.c): whatever
# the test starts (servers, simulators, X and sound servers) ends with it, even when it crashes.
function(corvina_add_test name)
  cmake_parse_arguments(A "" "WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${name} COMMAND $<TARGET_FILE:test_reaper> ${A_COMMAND} WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
endfunction()

# corvina_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value ...])
# One GoogleTest executable and one CTest entry that runs all of its cases in one process: a
# sanitized process that loads Qt and the libraries costs about a CPU-second before its first
# case, which one process per case paid over a thousand times. TIMEOUT bounds the whole program
# (600 s unless given); each case bounds its own waits.
function(corvina_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  # The ThreadSanitizer build runs only the suites labelled "threaded": the others are not built
  # there (they would only cost build time), unless asked for by name.
  if(CORVINA_SANITIZE STREQUAL "thread" AND NOT "threaded" IN_LIST A_LABELS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A program's test files compile as one: each parsed GoogleTest, JSON and Qt again and
  # instantiated the same templates. A file whose file-local names clash with a neighbour's is
  # marked SKIP_UNITY_BUILD_INCLUSION where the program is declared.
  corvina_unity_build(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  corvina_add_test(${name} COMMAND $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if("threaded" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY CORVINA_THREADED_TEST_PROGRAMS ${name})
  endif()
endfunction()

# Leaves every library and program out of the default build except the threaded test programs
# (corvina_add_gtest with LABELS threaded, and those named in CORVINA_THREADED_TEST_PROGRAMS by
# hand) and the test reaper: what they link or depend on is still built, as their dependency.
function(corvina_build_only_threaded_tests)
  get_property(keep GLOBAL PROPERTY CORVINA_THREADED_TEST_PROGRAMS)
  list(APPEND keep test_reaper)
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "UTILITY" AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT target IN_LIST keep)
        set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
  endwhile()
endfunction()

# Compiles the given programs and every library of this project they link, directly or through
# other libraries, with libFuzzer's coverage instrumentation (edge counters and comparison hooks),
# so that a fuzz target built in a sanitized build learns from the code it reaches. The other
# programs and libraries stay as they are; a program that links an instrumented library without
# libFuzzer finds the hooks' empty defaults in the sanitizer runtime. Called once every target
# is declared.
function(corvina_fuzz_coverage)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(links ${target} ${property})
      if(links)
        list(APPEND pending ${links})
      endif()
    endforeach()
  endwhile()
endfunction()
