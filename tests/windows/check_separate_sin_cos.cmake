# Fails when the Windows objects (gateway objects and core archive) call sincos: the Windows flavour
# takes the cosine and the sine by two separate calls. PROBE_CXX and PROBE_SOURCE instead compile a
# probe with the compiler's defaults first and check its object, to show the merge is caught.
# cmake -DNM=... -DOBJECTS=<glob>^<glob> -P check_separate_sin_cos.cmake
# cmake -DNM=... -DPROBE_CXX=... -DPROBE_SOURCE=... -DPROBE_OBJECT=... -P check_separate_sin_cos.cmake
cmake_minimum_required(VERSION 3.25)
if(PROBE_CXX)
  execute_process(COMMAND ${PROBE_CXX} -O2 -c ${PROBE_SOURCE} -o ${PROBE_OBJECT}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling the probe failed: ${err}")
  endif()
  set(OBJECTS ${PROBE_OBJECT})
endif()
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
if(undefined MATCHES "[ \t]_*sincos[fl]?\n")
  message(FATAL_ERROR "the objects call sincos: the cosine and the sine are not two calls")
endif()
foreach(fn sin cos)
  if(NOT undefined MATCHES "[ \t]${fn}\n")
    message(FATAL_ERROR "the objects do not call ${fn}")
  endif()
endforeach()
message(STATUS "sin and cos are separate calls in ${files}")
