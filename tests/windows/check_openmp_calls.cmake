# The Windows module's own code (gateway objects and core archive) calls omp_set_num_threads and
# omp_get_num_procs (the gateway's thread cap) and nothing else of the OpenMP runtime: its core has
# no parallel region.
# cmake -DNM=... -DOBJECTS=<glob>^<glob> -P check_openmp_calls.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "^" ";" OBJECTS "${OBJECTS}")
file(GLOB files ${OBJECTS})
if(NOT files)
  message(FATAL_ERROR "no objects match ${OBJECTS}")
endif()
execute_process(COMMAND ${NM} -u ${files} RESULT_VARIABLE rc OUTPUT_VARIABLE undefined
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed: ${err}")
endif()
string(REGEX MATCHALL "[ \t](omp_[A-Za-z0-9_]*|GOMP_[A-Za-z0-9_]*)" calls "${undefined}")
string(REGEX REPLACE "[ \t]" "" calls "${calls}")
list(REMOVE_DUPLICATES calls)
list(SORT calls)
if(NOT calls STREQUAL "omp_get_num_procs;omp_set_num_threads")
  message(FATAL_ERROR "OpenMP calls of the module's code: '${calls}', expected "
                      "omp_get_num_procs and omp_set_num_threads")
endif()
