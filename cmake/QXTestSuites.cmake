# Registers one CTest entry per GoogleTest suite of a test program, named
# "<Suite>.*" and running `<program> --gtest_filter=<Suite>.*`. CTest includes
# this when it runs (the program's suites are read then, as gtest_discover_tests
# does in PRE_TEST mode): a process per suite rather than per test keeps the
# start-up and sanitizer exit work of a few hundred processes out of a run.
function(qx_add_gtest_suites program label environment)
  if(NOT EXISTS "${program}")
    add_test("${label}_NOT_BUILT" "${program}")
    return()
  endif()
  execute_process(COMMAND "${program}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE problems RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    add_test("${label}_CANNOT_LIST_TESTS" "${program}" --gtest_list_tests)
    return()
  endif()
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ...");
    # test lines are indented.
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      add_test("${suite}.*" "${program}" "--gtest_filter=${suite}.*")
      set_tests_properties("${suite}.*" PROPERTIES LABELS "${label}" ENVIRONMENT "${environment}")
    endif()
  endforeach()
endfunction()
