# Runs a report program with standard output and standard error on one pipe
# and checks that each diagnostic shows up inside the suite that printed it,
# as on a console: after that suite's "+ name: ", before the next suite's.
#   cmake -DEXE=<program> -DDIR=<scratch> [-DEMULATOR=<runner>] -P report_order.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
execute_process(COMMAND ${EMULATOR} "${EXE}" WORKING_DIRECTORY "${DIR}"
                OUTPUT_VARIABLE merged ERROR_VARIABLE merged RESULT_VARIABLE status)
string(REPLACE "\r" "" merged "${merged}")
string(REPLACE ";" "," merged "${merged}")
string(REPLACE "\n" ";" lines "${merged}")
set(suite "")
set(diagnostics 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\+ ([a-z0-9_]+): ")
    set(suite "${CMAKE_MATCH_1}")
  endif()
  if(line MATCHES ">>> ([a-z0-9_]+)\\.cpp:")
    math(EXPR diagnostics "${diagnostics} + 1")
    if(NOT CMAKE_MATCH_1 STREQUAL suite)
      message(FATAL_ERROR "a diagnostic of ${CMAKE_MATCH_1} came while \"${suite}\" was the suite "
                          "being reported:\n${line}\n--- whole output\n${merged}")
    endif()
  endif()
endforeach()
if(diagnostics EQUAL 0)
  message(FATAL_ERROR "no diagnostic to check the order of (exit ${status}):\n${merged}")
endif()
message(STATUS "${diagnostics} diagnostics, each inside its suite")
