# Read by ctest after a test program's discovered tests: puts on them the
# labels their sources give them (tests/support/TestLabels.h), which the
# program lists. A test labelled measuring also takes the lock and the
# environment of the tests that measure, so that it runs alone.
#   program: the test program; tests: the list of its discovered tests;
#   base: the labels every test of it has
if(NOT EXISTS "${program}")
  return()
endif()
execute_process(COMMAND "${program}" --velstra_list_labels
  OUTPUT_VARIABLE listed ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${program} did not list its tests' labels (${result}): ${error}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(labelled)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) (.+)$")
    list(APPEND "labels_${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}")
    list(APPEND labelled "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(labelled)
  list(REMOVE_DUPLICATES labelled)
endif()
# CTest's name of a parameterised test ends in the parameter's value.
set(discovered)
foreach(test IN LISTS labelled)
  foreach(name IN LISTS ${tests})
    set(bare "${name}")
    if(name MATCHES "^(.*)  # ")
      set(bare "${CMAKE_MATCH_1}")
    endif()
    if(bare STREQUAL test)
      list(APPEND discovered "${name}")
      set("labels_${name}" ${labels_${test}})
    endif()
  endforeach()
endforeach()
foreach(test IN LISTS discovered)
  set(labels ${base} ${labels_${test}})
  list(FIND labels measuring measuring)
  if(measuring GREATER -1)
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}"
      RESOURCE_LOCK velstra_measuring ENVIRONMENT VELSTRA_TEST_MEASURING=1)
  else()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endif()
endforeach()
