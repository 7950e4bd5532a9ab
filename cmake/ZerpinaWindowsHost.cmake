# The stand-in host built for Windows from the same host/ sources (libmx.dll, libmex.dll) with a
# LoadLibrary loader, and the program that runs zerpina.mexw64 in it under Wine.
include_guard(GLOBAL)

set(host_dir ${PROJECT_BINARY_DIR}/host)
# Static runtimes here too, so that Wine needs no DLL of the compiler's on its path.
set(static_runtime -static -static-libgcc -static-libstdc++)
foreach(lib zerpina_host_mx zerpina_host_mex)
  target_link_options(${lib} PRIVATE ${static_runtime})
endforeach()

add_library(zerpina_host_loader STATIC ${PROJECT_SOURCE_DIR}/host/loader_win.cpp)
target_link_libraries(zerpina_host_loader PUBLIC zerpina_host_mex)
zerpina_target_flags(zerpina_host_loader)

add_executable(zerpina_wine_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_module_test.cpp)
target_include_directories(zerpina_wine_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows
                                                     ${ZERPINA_MEX_DIR})
target_link_libraries(zerpina_wine_test PRIVATE zerpina_host_loader)
target_link_options(zerpina_wine_test PRIVATE ${static_runtime})
zerpina_target_flags(zerpina_wine_test)
# Beside libmx.dll and libmex.dll, where Windows looks for a program's libraries first.
set_target_properties(zerpina_wine_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${host_dir})

# The same for zerpina_jacobian.mexw64 beside zerpina.mexw64.
add_executable(zerpina_wine_jacobian_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_jacobian_test.cpp)
target_include_directories(zerpina_wine_jacobian_test PRIVATE ${ZERPINA_MEX_DIR})
target_link_libraries(zerpina_wine_jacobian_test PRIVATE zerpina_host_loader)
target_link_options(zerpina_wine_jacobian_test PRIVATE ${static_runtime})
zerpina_target_flags(zerpina_wine_jacobian_test)
set_target_properties(zerpina_wine_jacobian_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${host_dir})

# zerpina_fit.mexw64 and zerpina_estimate.mexw64 against the Windows flavour of the fit engine,
# linked into the program itself: the same code, compiled and run beside the modules.
add_executable(zerpina_wine_fit_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_fit_test.cpp)
target_include_directories(zerpina_wine_fit_test PRIVATE ${ZERPINA_MEX_DIR})
target_link_libraries(zerpina_wine_fit_test PRIVATE zerpina_host_loader zerpina_core)
target_link_options(zerpina_wine_fit_test PRIVATE ${static_runtime})
zerpina_target_flags(zerpina_wine_fit_test)
set_target_properties(zerpina_wine_fit_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${host_dir})

# zerpina_detect.mexw64 against the Windows flavour of the detector, linked in the same way.
add_executable(zerpina_wine_detect_test ${PROJECT_SOURCE_DIR}/tests/windows/wine_detect_test.cpp)
target_include_directories(zerpina_wine_detect_test PRIVATE ${ZERPINA_MEX_DIR})
target_link_libraries(zerpina_wine_detect_test PRIVATE zerpina_host_loader zerpina_core)
target_link_options(zerpina_wine_detect_test PRIVATE ${static_runtime})
zerpina_target_flags(zerpina_wine_detect_test)
set_target_properties(zerpina_wine_detect_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${host_dir})
