# Installs the C++ package into a scratch prefix and builds and runs the consumer against it, with
# find_package and with pkg-config (cmake -P; BUILD_DIR, CONFIG, SOURCE_DIR, WORKDIR, LIBDIR,
# VERSION, GENERATOR, MAKE_PROGRAM, CXX_COMPILER, EXTRA_FLAGS, REQUIRE_ALL).
file(REMOVE_RECURSE ${WORKDIR})
set(prefix ${WORKDIR}/prefix)
set(consumer ${SOURCE_DIR}/tests/install/consumer)

# run(<what> <command...>): the command must succeed; its output is shown when it does not.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${what} failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok ${out}")
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix}
    --component core)

# The package must point into the prefix alone: a path into the tree that built it would let a
# missing header or library go unnoticed here and break everywhere else.
file(GLOB_RECURSE package_files ${prefix}/${LIBDIR}/cmake/*.cmake ${prefix}/${LIBDIR}/pkgconfig/*)
foreach(file ${package_files})
  file(READ ${file} text)
  foreach(tree ${SOURCE_DIR}/core ${BUILD_DIR}/core)
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names the build's ${tree}")
    endif()
  endforeach()
endforeach()

# The headers are the API alone: an internal header installed, or one that declares a test seam or
# pulls in intrinsics, would become part of every caller's interface.
set(api_headers detect.h fit.h jacobian.h lookup_table_types.h model.h opaque.h version.h)
file(GLOB installed RELATIVE ${prefix}/include/zerpina ${prefix}/include/zerpina/*)
list(SORT installed)
if(NOT installed STREQUAL api_headers)
  message(FATAL_ERROR "installed headers: ${installed} (want ${api_headers})")
endif()
set(internal_words "intrin\\.h" set_table_allocator set_jacobian_allocator
    force_jacobian_scalar_loop set_vector_loop module_tables)
list(JOIN internal_words "|" internal_regex)
foreach(header ${installed})
  file(STRINGS ${prefix}/include/zerpina/${header} inner REGEX "${internal_regex}")
  if(inner)
    message(FATAL_ERROR "zerpina/${header} exposes an internal: ${inner}")
  endif()
endforeach()

# With CMake: find_package(zerpina) and zerpina::core, from the prefix and no other.
set(flags_join "${EXTRA_FLAGS}")
string(REPLACE ";" " " flags_join "${flags_join}")
run("configure the CMake consumer" ${CMAKE_COMMAND} -S ${consumer} -B ${WORKDIR}/cmake_consumer
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${flags_join}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags_join}")
file(STRINGS ${WORKDIR}/cmake_consumer/CMakeCache.txt found REGEX "^zerpina_DIR:")
if(NOT found STREQUAL "zerpina_DIR:PATH=${prefix}/${LIBDIR}/cmake/zerpina")
  message(FATAL_ERROR "the consumer found another package: ${found}")
endif()
run("build the CMake consumer" ${CMAKE_COMMAND} --build ${WORKDIR}/cmake_consumer --config ${CONFIG})
run("run the CMake consumer" ${WORKDIR}/cmake_consumer/zerpina_consumer)

# With pkg-config: the g++ line a user types, warnings as errors, and each installed header alone.
find_program(pkg_config NAMES pkg-config NO_CACHE)
if(NOT pkg_config)
  if(REQUIRE_ALL)
    message(FATAL_ERROR "pkg-config not found (Debian: apt-get install pkg-config)")
  endif()
  message("skipped: pkg-config not found (Debian: apt-get install pkg-config), so the "
          "pkg-config consumer did not run")
  return()
endif()
set(env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${env} ${pkg_config} --modversion zerpina OUTPUT_VARIABLE version
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion zerpina: exit ${rc}, '${version}' (want "
                      "${VERSION}) ${err}")
endif()
# What pkg-config --list-all shows a user: the library's parts, the detector among them.
file(STRINGS ${prefix}/${LIBDIR}/pkgconfig/zerpina.pc description REGEX "^Description:")
foreach(part compute_model fit_regions detect_particles)
  if(NOT description MATCHES "${part}")
    message(FATAL_ERROR "zerpina.pc's description does not name ${part}: ${description}")
  endif()
endforeach()
set(gxx [[exec "$0" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$@" $(pkg-config --cflags --libs zerpina)]])
# A header alone is compiled and not linked: the library flags would go unused.
set(gxx_syntax [[exec "$0" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$@" $(pkg-config --cflags zerpina)]])
file(GLOB headers RELATIVE ${prefix}/include ${prefix}/include/zerpina/*.h)
foreach(header ${headers})
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${WORKDIR}/headers/${name}.cpp "#include <${header}>\n")
  run("${header} alone" ${env} sh -c "${gxx_syntax}" ${CXX_COMPILER} ${EXTRA_FLAGS} -fsyntax-only
      ${WORKDIR}/headers/${name}.cpp)
endforeach()
run("build the pkg-config consumer" ${env} sh -c "${gxx}" ${CXX_COMPILER} ${EXTRA_FLAGS}
    "-DZERPINA_PACKAGE_VERSION=\"${version}\"" ${consumer}/consumer.cpp
    -o ${WORKDIR}/pkg_config_consumer)
run("run the pkg-config consumer" ${WORKDIR}/pkg_config_consumer)
