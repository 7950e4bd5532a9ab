# Configures small scratch trees with and without mkoctfile on the PATH and reads the one line
# that tells whether the Octave module is built (cmake -P; SOURCE_DIR, WORKDIR, GENERATOR,
# MAKE_PROGRAM, C_COMPILER, CXX_COMPILER).
file(REMOVE_RECURSE ${WORKDIR})
set(without ${WORKDIR}/path_without_mkoctfile)
file(MAKE_DIRECTORY ${without})

# The PATH less mkoctfile: one folder of links to every other program on it, the first one of a
# name winning as in a search.
execute_process(COMMAND sh -c [[
IFS=:
for dir in $PATH; do
  [ -n "$dir" ] && [ -d "$dir" ] && ln -s -t "$1" -- "$dir"/* 2>/dev/null
done
rm -f -- "$1"/mkoctfile*
]] sh ${without})
set(with "$ENV{PATH}")

# The search goes by the PATH alone, so that taking mkoctfile off it hides an installed Octave.
set(common -G "${GENERATOR}" -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DZERPINA_BUILD_APPS=OFF -DZERPINA_BUILD_MEX=OFF
    -DZERPINA_BUILD_TESTS=OFF -DZERPINA_BUILD_BENCH=OFF)
find_program(mkoctfile_on_path NAMES mkoctfile NO_CMAKE_SYSTEM_PATH NO_CACHE)

# configure(<tree> <PATH> <ok|fails> <regex> [cache options...]): one configure of WORKDIR/<tree>.
# ok: it succeeds and prints exactly one "Octave module:" line, which matches; fails: it fails
# and its error matches.
function(configure tree path want regex)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${path}" ${CMAKE_COMMAND} -S ${SOURCE_DIR}
                          -B ${WORKDIR}/${tree} ${common} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(JOIN " " options ${ARGN})
  if(path STREQUAL with)
    set(what "configure of ${tree} (${options}), mkoctfile on the PATH")
  else()
    set(what "configure of ${tree} (${options}), no mkoctfile on the PATH")
  endif()
  if(want STREQUAL "fails")
    string(REGEX REPLACE "[ \t\n]+" " " err "${err}")
    if(rc EQUAL 0 OR NOT err MATCHES "${regex}")
      message(FATAL_ERROR "${what}: exit ${rc}, expected a failure matching '${regex}':\n${err}")
    endif()
    return()
  endif()
  string(REGEX MATCHALL "[^\n]*Octave module:[^\n]*" lines "${out}")
  list(LENGTH lines count)
  if(NOT rc EQUAL 0 OR NOT count EQUAL 1 OR NOT lines MATCHES "${regex}")
    message(FATAL_ERROR "${what}: exit ${rc}, ${count} verdict line(s) '${lines}', expected one "
                        "matching '${regex}':\n${out}\n${err}")
  endif()
endfunction()

set(off "Octave module: not built, ZERPINA_BUILD_OCTAVE is OFF")
# Nothing chosen: detected again on each configure, so Octave installed later is picked up.
configure(auto "${without}" ok "^-- Octave module: not built, mkoctfile not found \\(Debian: ")
if(mkoctfile_on_path)
  configure(auto "${with}" ok "^-- Octave module: built, with ")
endif()
# An explicit OFF stays off when Octave is there.
configure(auto "${with}" ok "${off}" -DZERPINA_BUILD_OCTAVE=OFF)
configure(auto "${with}" ok "${off}")

# Asked for and not to be had: the configure fails and says why; an explicit OFF still wins.
configure(asked "${without}" fails "required \\(ZERPINA_BUILD_OCTAVE=ON\\) but cannot be built: mkoctfile not found"
          -DZERPINA_BUILD_OCTAVE=ON)
configure(asked "${without}" fails "required \\(ZERPINA_REQUIRE_ALL=ON\\) but cannot be built: mkoctfile not found"
          -DZERPINA_BUILD_OCTAVE=AUTO -DZERPINA_REQUIRE_ALL=ON)
configure(asked "${without}" ok "${off}" -DZERPINA_BUILD_OCTAVE=OFF)
if(mkoctfile_on_path)
  configure(asked "${with}" ok "^-- Octave module: built, with " -DZERPINA_BUILD_OCTAVE=ON)
else()
  message("skipped: mkoctfile is not on the PATH, so the configures that find Octave did not run")
endif()
