# Finds OpenCV's modules and provides two targets:
# - tarsel::opencv_base: core and imgproc, all that the library itself needs;
# - tarsel::opencv: those and imgcodecs, where TARSEL_OPENCV_IMGCODECS is set:
#   for the tool's codecs, the tests and the benchmarks, and for the users of
#   the installed package, which has always brought imgcodecs with it.
# An installed OpenCV package config is used where there is one; otherwise the
# headers (under opencv4/) and the libraries are looked up directly, which is
# all that Debian's per-module -dev packages ship.
if(TARGET tarsel::opencv_base)
  return()
endif()

set(_tarsel_opencv_modules core imgproc)
if(TARSEL_OPENCV_IMGCODECS)
  list(APPEND _tarsel_opencv_modules imgcodecs)
endif()

find_package(OpenCV QUIET COMPONENTS ${_tarsel_opencv_modules})
if(OpenCV_FOUND)
  # The official Windows packages are built as one opencv_world library.
  if(TARGET opencv_world)
    set(_tarsel_opencv_base opencv_world)
    set(_tarsel_opencv_codecs opencv_world)
  else()
    set(_tarsel_opencv_base opencv_core opencv_imgproc)
    set(_tarsel_opencv_codecs opencv_imgcodecs)
  endif()
  set(_tarsel_opencv_includes "${OpenCV_INCLUDE_DIRS}")
  message(STATUS "OpenCV ${OpenCV_VERSION} from its package config")
else()
  find_path(TARSEL_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
  if(NOT TARSEL_OPENCV_INCLUDE_DIR)
    message(FATAL_ERROR "OpenCV headers (opencv2/core.hpp) not found: install libopencv-core-dev")
  endif()
  set(_tarsel_opencv_base)
  foreach(_module IN LISTS _tarsel_opencv_modules)
    find_library(TARSEL_OPENCV_${_module}_LIBRARY opencv_${_module})
    if(NOT TARSEL_OPENCV_${_module}_LIBRARY)
      message(FATAL_ERROR "OpenCV module ${_module} not found: install libopencv-${_module}-dev, "
                          "or point CMAKE_PREFIX_PATH at an OpenCV installation")
    endif()
    if(_module STREQUAL "imgcodecs")
      set(_tarsel_opencv_codecs ${TARSEL_OPENCV_${_module}_LIBRARY})
    else()
      list(APPEND _tarsel_opencv_base ${TARSEL_OPENCV_${_module}_LIBRARY})
    endif()
  endforeach()
  set(_tarsel_opencv_includes "${TARSEL_OPENCV_INCLUDE_DIR}")
  message(STATUS "OpenCV modules: ${_tarsel_opencv_base} ${_tarsel_opencv_codecs}")
endif()

add_library(tarsel::opencv_base INTERFACE IMPORTED)
set_target_properties(tarsel::opencv_base PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_tarsel_opencv_includes}"
  INTERFACE_LINK_LIBRARIES "${_tarsel_opencv_base}")
if(TARSEL_OPENCV_IMGCODECS)
  add_library(tarsel::opencv INTERFACE IMPORTED)
  set_target_properties(tarsel::opencv PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_tarsel_opencv_includes}"
    INTERFACE_LINK_LIBRARIES "${_tarsel_opencv_base};${_tarsel_opencv_codecs}")
endif()
