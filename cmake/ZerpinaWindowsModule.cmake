# The Windows module zerpina.mexw64: the gateway and the Windows flavour of the core in one DLL
# that exports mexFunction alone and needs at run time only the host's libmx.dll and libmex.dll,
# the C runtime and the system. Included by mex/CMakeLists.txt when building for Windows.
include_guard(GLOBAL)

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()

# Import libraries of the host's libraries, made from our lists of the operations we call, so
# the module links against no header or library of any real host.
set(ZERPINA_HOST_IMPORT_LIBS "")
foreach(lib libmx libmex)
  set(def ${ZERPINA_MEX_DIR}/${lib}.def)
  set(implib ${CMAKE_CURRENT_BINARY_DIR}/${lib}.imports.a)
  add_custom_command(OUTPUT ${implib}
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${lib}.dll --output-lib ${implib}
    DEPENDS ${def}
    COMMENT "Import library of ${lib}.dll from ${lib}.def"
    VERBATIM)
  list(APPEND ZERPINA_HOST_IMPORT_LIBS ${implib})
endforeach()
add_custom_target(zerpina_host_import_libs DEPENDS ${ZERPINA_HOST_IMPORT_LIBS})

# bessel_j1 of the Windows flavour takes the cosine and the sine by two separate calls, as its
# images are defined; mingw's g++ would merge them into one sincos of other rounding.
target_compile_options(zerpina_core PRIVATE -fno-builtin-sin -fno-builtin-cos)

add_library(zerpina_mexw64 SHARED ${ZERPINA_MEX_SOURCES} ${ZERPINA_MEX_DIR}/zerpina.def)
add_dependencies(zerpina_mexw64 zerpina_host_import_libs)
set_target_properties(zerpina_mexw64 PROPERTIES
  PREFIX "" OUTPUT_NAME zerpina SUFFIX ".mexw64"
  LINK_DEPENDS "${ZERPINA_HOST_IMPORT_LIBS}")
target_include_directories(zerpina_mexw64 PRIVATE ${ZERPINA_MEX_DIR})
target_compile_definitions(zerpina_mexw64 PRIVATE
  ZERPINA_USAGE_NAME="zerpina" ZERPINA_ABOUT_NOTICE=1)
target_compile_options(zerpina_mexw64 PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O2>)
zerpina_target_flags(zerpina_mexw64)
# -static takes libgomp, winpthreads, libstdc++ and libgcc from their archives: nothing of the
# compiler's needs shipping beside the module. The import libraries stay what they are.
target_link_libraries(zerpina_mexw64 PRIVATE zerpina_core ${ZERPINA_HOST_IMPORT_LIBS} gomp)
target_link_options(zerpina_mexw64 PRIVATE -static -static-libgcc -static-libstdc++
  -Wl,--no-undefined $<$<NOT:$<CONFIG:Debug>>:-s>)

# One folder to add to the MATLAB path: the module and its help text.
install(TARGETS zerpina_mexw64 RUNTIME DESTINATION matlab/zerpina LIBRARY DESTINATION matlab/zerpina)
install(FILES ${ZERPINA_MEX_DIR}/zerpina.m DESTINATION matlab/zerpina)

# zerpina_jacobian.mexw64: the image and its derivatives, [g,J], from the same gateway, built
# and linked as zerpina.mexw64 is.
add_library(zerpina_jacobian_mexw64 SHARED ${ZERPINA_MEX_SOURCES} ${ZERPINA_JACOBIAN_MEX_SOURCES}
                                           ${ZERPINA_MEX_DIR}/zerpina_jacobian.def)
add_dependencies(zerpina_jacobian_mexw64 zerpina_host_import_libs)
set_target_properties(zerpina_jacobian_mexw64 PROPERTIES
  PREFIX "" OUTPUT_NAME zerpina_jacobian SUFFIX ".mexw64"
  LINK_DEPENDS "${ZERPINA_HOST_IMPORT_LIBS}")
target_include_directories(zerpina_jacobian_mexw64 PRIVATE ${ZERPINA_MEX_DIR})
target_compile_definitions(zerpina_jacobian_mexw64 PRIVATE
  ZERPINA_USAGE_NAME="zerpina_jacobian" ZERPINA_ABOUT_NOTICE=1 ZERPINA_JACOBIAN=1)
target_compile_options(zerpina_jacobian_mexw64 PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O2>)
zerpina_target_flags(zerpina_jacobian_mexw64)
target_link_libraries(zerpina_jacobian_mexw64 PRIVATE zerpina_core ${ZERPINA_HOST_IMPORT_LIBS} gomp)
target_link_options(zerpina_jacobian_mexw64 PRIVATE -static -static-libgcc -static-libstdc++
  -Wl,--no-undefined $<$<NOT:$<CONFIG:Debug>>:-s>)
install(TARGETS zerpina_jacobian_mexw64 RUNTIME DESTINATION matlab/zerpina
        LIBRARY DESTINATION matlab/zerpina)
install(FILES ${ZERPINA_MEX_DIR}/zerpina_jacobian.m DESTINATION matlab/zerpina)

# host/ is read after mex/: the Windows stand-in host is completed once the top level is done.
if(EXISTS ${PROJECT_SOURCE_DIR}/host/CMakeLists.txt)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include ZerpinaWindowsHost)
endif()
