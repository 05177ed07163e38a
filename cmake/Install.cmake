# Install rules: the header pair, the library, a CMake package with a version file and
# a pkg-config file, all into the GNUInstallDirs places under the install prefix.
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TERNLINK)

install(TARGETS TERNLINK EXPORT TERNLINKTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32 AND NOT TERNLINK_STATIC)
  # The DLL goes in without debug information, which TERNLINK.dll.debug beside it
  # keeps (named in the DLL's .gnu_debuglink section, where debuggers look for it);
  # the .def goes beside the import library, for MSVC's lib /def.
  install(CODE "
    set(dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:TERNLINK>\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \${dll} \${dll}.debug COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=\${dll}.debug \${dll}
                    COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES $<TARGET_FILE_DIR:TERNLINK>/TERNLINK.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/ternlink.h ${TERNLINK_GENERATED_INCLUDE}/ternlink_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TERNLINKTargets NAMESPACE TERNLINK:: DESTINATION ${config_dir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TERNLINKConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/TERNLINKConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TERNLINKConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TERNLINKConfig.cmake ${PROJECT_BINARY_DIR}/TERNLINKConfigVersion.cmake
        DESTINATION ${config_dir})

# pkg-config: the prefix is found from the file's own place (${pcfiledir}), so the
# installed tree works wherever `cmake --install --prefix` put it or it was moved to.
# Absolute directories stay as given, relative ones hang off ${prefix}.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(pc_prefix "\${pcfiledir}/${pc_up}")
endif()
foreach(kind libdir includedir)
  string(TOUPPER ${kind} upper)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${upper}}")
    set(pc_${kind} "${CMAKE_INSTALL_${upper}}")
  else()
    set(pc_${kind} "\${prefix}/${CMAKE_INSTALL_${upper}}")
  endif()
endforeach()
if(TERNLINK_STATIC)
  set(pc_requires_private "zlib libcjson")
  # The archive is C++: a C program that links it needs the C++ runtime too.
  set(pc_libs_private "-lstdc++ -lm -pthread")
  foreach(lib IN LISTS CMAKE_DL_LIBS)
    string(APPEND pc_libs_private " -l${lib}")
  endforeach()
else()
  set(pc_requires_private "")
  set(pc_libs_private "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ternlink.pc.in ${PROJECT_BINARY_DIR}/ternlink.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ternlink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
