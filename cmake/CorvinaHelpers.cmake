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

# Unity builds of the large libraries: their sources are compiled in batches of eight, so the heavy
# headers (Qt, JSON, logging, protobuf) are parsed, and the templates they share instantiated and
# compiled, once a batch instead of once a file: under the sanitizers' instrumentation the code
# generation of those instantiations costs more than the parsing. A file whose file-local names
# clash with a neighbour's is named after SKIP and compiled alone.
#   corvina_unity_build(<target> [SKIP file...])
option(CORVINA_UNITY_BUILD "Compile the large libraries in batches (unity build)" ON)
function(corvina_unity_build target)
  cmake_parse_arguments(A "" "" "SKIP" ${ARGN})
  if(NOT CORVINA_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(A_SKIP)
    set_source_files_properties(${A_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# corvina_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value ...])
# One GoogleTest executable, its cases registered with CTest one by one.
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
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # gtest_discover_tests passes its PROPERTIES through several list expansions, which split a list
  # value (two VAR=value entries, two labels) into separate words: the second variable became a
  # property name and swallowed TIMEOUT and LABELS. The environment and labels are therefore set
  # by a file CTest reads after the discovered tests, on the names discovery left in <name>_TESTS.
  if(A_ENVIRONMENT OR A_LABELS)
    set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    set(properties)
    if(A_ENVIRONMENT)
      string(APPEND properties " ENVIRONMENT [==[${A_ENVIRONMENT}]==]")
    endif()
    if(A_LABELS)
      string(APPEND properties " LABELS [==[${A_LABELS}]==]")
    endif()
    file(WRITE "${properties_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
  endif()
endfunction()
