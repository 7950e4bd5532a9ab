# The Windows modules (zerpina.mexw64 and its siblings): each the gateway and the Windows flavour
# of the core in one DLL that exports mexFunction alone and needs at run time only the host's
# libmx.dll and libmex.dll, the C runtime and the system. Included by mex/CMakeLists.txt when building for Windows.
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

# zerpina_add_windows_module(<target> <file name> <usage name> <sources>...): a module of the
# gateway and the Windows flavour of the core, exporting what <file name>.def lists (mexFunction
# alone), with the about notice; installed with its help text <file name>.m.
function(zerpina_add_windows_module target file_name usage_name)
  add_library(${target} SHARED ${ARGN} ${ZERPINA_MEX_DIR}/${file_name}.def)
  add_dependencies(${target} zerpina_host_import_libs)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file_name} SUFFIX ".mexw64"
    LINK_DEPENDS "${ZERPINA_HOST_IMPORT_LIBS}")
  target_include_directories(${target} PRIVATE ${ZERPINA_MEX_DIR})
  target_compile_definitions(${target} PRIVATE
    ZERPINA_USAGE_NAME="${usage_name}" ZERPINA_ABOUT_NOTICE=1)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O2>)
  zerpina_target_flags(${target})
  # -static takes libgomp, winpthreads, libstdc++ and libgcc from their archives: nothing of the
  # compiler's needs shipping beside the module. The import libraries stay what they are.
  target_link_libraries(${target} PRIVATE zerpina_core ${ZERPINA_HOST_IMPORT_LIBS} gomp)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
    -Wl,--no-undefined $<$<NOT:$<CONFIG:Debug>>:-s>)
  # One folder to add to the MATLAB path: the module and its help text.
  install(TARGETS ${target} RUNTIME DESTINATION matlab/zerpina LIBRARY DESTINATION matlab/zerpina)
  install(FILES ${ZERPINA_MEX_DIR}/${file_name}.m DESTINATION matlab/zerpina)
endfunction()

zerpina_add_windows_module(zerpina_mexw64 zerpina zerpina ${ZERPINA_MEX_SOURCES})

# zerpina_jacobian.mexw64: the image and its derivatives, [g,J], from the same gateway.
zerpina_add_windows_module(zerpina_jacobian_mexw64 zerpina_jacobian zerpina_jacobian
                           ${ZERPINA_MEX_SOURCES} ${ZERPINA_JACOBIAN_MEX_SOURCES})
target_compile_definitions(zerpina_jacobian_mexw64 PRIVATE ZERPINA_JACOBIAN=1)

# zerpina_fit.mexw64 and zerpina_estimate.mexw64: the fits and their starts, computed serially.
zerpina_add_windows_module(zerpina_fit_mexw64 zerpina_fit zerpina_fit ${ZERPINA_FIT_MEX_SOURCES})
zerpina_add_windows_module(zerpina_estimate_mexw64 zerpina_estimate zerpina_estimate
                           ${ZERPINA_ESTIMATE_MEX_SOURCES})
# zerpina_detect.mexw64: every particle of a frame, found serially.
zerpina_add_windows_module(zerpina_detect_mexw64 zerpina_detect zerpina_detect
                           ${ZERPINA_DETECT_MEX_SOURCES})

# host/ is read after mex/: the Windows stand-in host is completed once the top level is done.
if(EXISTS ${PROJECT_SOURCE_DIR}/host/CMakeLists.txt)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include ZerpinaWindowsHost)
endif()
