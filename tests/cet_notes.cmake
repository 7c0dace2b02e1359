# cmake -DREADELF=... -DOBJECTS=<the library's objects> -DPROBE=<cet_probe>
#       -DBINARIES=<the command, the shared library> -P cet_notes.cmake
#
# The x86-64 kernel's object must say by itself that it suits IBT and shadow
# stacks, else the linker drops CET from every program that links it. The
# binaries must say so too when the probe, built with the same flags, was
# compiled for CET and linked CET-enabled; where the system's start files
# lack the note (Debian 12's glibc) no program is, and they are not checked.

if(NOT READELF)
  message("SKIP: readelf is missing")
  return()
endif()

function(x86_features file out)
  execute_process(COMMAND ${READELF} -n ${file} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -n ${file} failed")
  endif()
  string(REGEX MATCH "x86 feature:[^\n]*" features "${notes}")
  set(${out} "${features}" PARENT_SCOPE)
endfunction()

function(expect_cet file)
  x86_features(${file} features)
  if(NOT features MATCHES "IBT" OR NOT features MATCHES "SHSTK")
    message(FATAL_ERROR "${file}: no IBT, SHSTK note (readelf -n: \"${features}\")")
  endif()
  message("${file}: ${features}")
endfunction()

set(kernel "")
foreach(object IN LISTS OBJECTS)
  if(object MATCHES "tiger_lanes_avx2\\.S\\.o$")
    list(APPEND kernel ${object})
  endif()
endforeach()
list(LENGTH kernel count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the kernel's object is not among the library's: ${OBJECTS}")
endif()
expect_cet(${kernel})

execute_process(COMMAND ${PROBE} OUTPUT_VARIABLE compiled OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROBE} failed")
endif()
if(NOT compiled STREQUAL "cet")
  message("not a -fcf-protection=full build: the binaries are not checked")
  return()
endif()
x86_features(${PROBE} features)
if(NOT features MATCHES "IBT" OR NOT features MATCHES "SHSTK")
  message("this toolchain links no CET-enabled program (the probe's notes: \"${features}\"): the binaries are not checked")
  return()
endif()
foreach(binary IN LISTS BINARIES)
  expect_cet(${binary})
endforeach()
