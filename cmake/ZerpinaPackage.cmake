# Installs the C++ core: libzerpina_core.a, its public headers, the CMake package zerpina
# (target zerpina::core) and zerpina.pc. Included by core/CMakeLists.txt for the Linux flavour.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

# The headers a consumer includes and every header they include, none of the internal ones.
set(ZERPINA_PUBLIC_HEADERS model.h lookup_table_types.h version.h jacobian.h opaque.h detect.h)
if(EXISTS ${ZERPINA_CORE_DIR}/fit.h)
  list(APPEND ZERPINA_PUBLIC_HEADERS fit.h)
endif()
list(TRANSFORM ZERPINA_PUBLIC_HEADERS PREPEND ${ZERPINA_CORE_DIR}/)

set(ZERPINA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zerpina)
set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)

set_target_properties(zerpina_core PROPERTIES EXPORT_NAME core)
install(TARGETS zerpina_core EXPORT zerpinaTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT core)
install(FILES ${ZERPINA_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zerpina
        COMPONENT core)
install(EXPORT zerpinaTargets NAMESPACE zerpina:: DESTINATION ${ZERPINA_CMAKE_DIR}
        COMPONENT core)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zerpinaConfig.cmake.in
  ${package_dir}/zerpinaConfig.cmake INSTALL_DESTINATION ${ZERPINA_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${package_dir}/zerpinaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${package_dir}/zerpinaConfig.cmake ${package_dir}/zerpinaConfigVersion.cmake
        DESTINATION ${ZERPINA_CMAKE_DIR} COMPONENT core)

# zerpina.pc names the prefix given to cmake --install, known only then: everything else is
# filled in now, the prefix by the install step.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZERPINA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZERPINA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(ZERPINA_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
string(JOIN " " ZERPINA_PC_OPENMP ${OpenMP_CXX_FLAGS})
configure_file(${PROJECT_SOURCE_DIR}/cmake/zerpina.pc.in ${package_dir}/zerpina.pc.in @ONLY)
install(CODE "configure_file(\"${package_dir}/zerpina.pc.in\" \"${package_dir}/zerpina.pc\" @ONLY)"
        COMPONENT core)
install(FILES ${package_dir}/zerpina.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT core)
