# Install rules: the library, Tarsel.h, the tarsel tool (with its codecs module
# where it has one), the CMake package
# Tarsel (target Tarsel::tarsel) and the pkg-config file tarsel.pc. The package
# finds OpenCV with the same TarselOpenCV.cmake as the build, installed beside it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARSEL_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarsel)

set_target_properties(tarsel_filter PROPERTIES EXPORT_NAME tarsel)
get_target_property(_tarsel_library_type tarsel_filter TYPE)
if(_tarsel_library_type STREQUAL "SHARED_LIBRARY")
  # The installed tool finds the installed library wherever the prefix is.
  set_target_properties(tarsel PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

install(TARGETS tarsel_filter EXPORT TarselTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tarsel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tarsel_codecs)
  # The tool loads it from its own folder.
  install(TARGETS tarsel_codecs LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/filter/Tarsel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/filter/tarsel/tarsel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarsel)

install(EXPORT TarselTargets NAMESPACE Tarsel:: DESTINATION ${TARSEL_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarselConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/TarselConfig.cmake
                              INSTALL_DESTINATION ${TARSEL_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarselConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarselConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/TarselConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/TarselOpenCV.cmake
        DESTINATION ${TARSEL_CMAKE_INSTALL_DIR})

# pkg-config: OpenCV's flags as the build found them, since Debian's per-module
# packages ship no opencv4.pc to require.
get_target_property(_tarsel_opencv_includes tarsel::opencv INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(_tarsel_opencv_libraries tarsel::opencv INTERFACE_LINK_LIBRARIES)
# Users before what they use, for linkers that read archives once.
list(REVERSE _tarsel_opencv_libraries)
set(TARSEL_PC_CFLAGS "")
foreach(_dir IN LISTS _tarsel_opencv_includes)
  string(APPEND TARSEL_PC_CFLAGS " -I${_dir}")
endforeach()
set(TARSEL_PC_LIBS "")
set(_tarsel_pc_libdirs)
foreach(_library IN LISTS _tarsel_opencv_libraries)
  if(TARGET ${_library})
    get_target_property(_library ${_library} LOCATION)
  endif()
  get_filename_component(_dir ${_library} DIRECTORY)
  get_filename_component(_name ${_library} NAME)
  if(_name MATCHES "^lib(.+)\\.(so|a|dylib)(\\..*)?$")
    if(NOT _dir IN_LIST _tarsel_pc_libdirs)
      list(APPEND _tarsel_pc_libdirs ${_dir})
      string(APPEND TARSEL_PC_LIBS " -L${_dir}")
    endif()
    string(APPEND TARSEL_PC_LIBS " -l${CMAKE_MATCH_1}")
  else()
    string(APPEND TARSEL_PC_LIBS " ${_library}")
  endif()
endforeach()
# The prefix is written at install time, so cmake --install --prefix gets a
# file that points at where it actually put the library.
set(TARSEL_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarsel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarsel.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/tarsel.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/tarsel.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarsel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installs into a fresh prefix in the build tree, then builds and runs the
# consumer project in tests/consumer against it, once through the CMake package
# and once through pkg-config, and imports the installed Python package. Sanitized
# binaries would need the sanitizer runtime in the consumer too, so that build
# skips it.
if(TARSEL_BUILD_TESTS AND NOT TARSEL_SANITIZE)
  set(_tarsel_consumer_python)
  if(TARGET tarsel_python)
    set(_tarsel_consumer_python -DPYTHON=${Python_EXECUTABLE} -DPYTHON_DIR=${TARSEL_PYTHON_INSTALL_DIR})
  endif()
  add_test(NAME consumer
           COMMAND ${CMAKE_COMMAND}
                   -DTARSEL_BUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK_DIR=${CMAKE_BINARY_DIR}/consumer-test
                   -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/consumer
                   -DCXX=${CMAKE_CXX_COMPILER}
                   -DGENERATOR=${CMAKE_GENERATOR}
                   ${_tarsel_consumer_python}
                   -P ${PROJECT_SOURCE_DIR}/tests/consumer/run.cmake)
endif()
