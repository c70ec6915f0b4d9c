# Finds OpenCV's core, imgproc and imgcodecs modules and provides the target
# tarsel::opencv. An installed OpenCV package config is used where there is one;
# otherwise the headers (under opencv4/) and the three libraries are looked up
# directly, which is all that Debian's per-module -dev packages ship.
if(TARGET tarsel::opencv)
  return()
endif()

# OpenCV_LIBS names the targets of the modules asked for; with the official
# Windows packages, built as one opencv_world library, that is the one.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(OpenCV_FOUND)
  add_library(tarsel::opencv INTERFACE IMPORTED)
  set_target_properties(tarsel::opencv PROPERTIES
    INTERFACE_LINK_LIBRARIES "${OpenCV_LIBS}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}")
  message(STATUS "OpenCV ${OpenCV_VERSION} from its package config")
  return()
endif()

find_path(TARSEL_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
set(_tarsel_opencv_libs)
foreach(_module core imgproc imgcodecs)
  find_library(TARSEL_OPENCV_${_module}_LIBRARY opencv_${_module})
  if(NOT TARSEL_OPENCV_${_module}_LIBRARY)
    message(FATAL_ERROR "OpenCV module ${_module} not found: install libopencv-${_module}-dev, "
                        "or point CMAKE_PREFIX_PATH at an OpenCV installation")
  endif()
  list(APPEND _tarsel_opencv_libs ${TARSEL_OPENCV_${_module}_LIBRARY})
endforeach()
if(NOT TARSEL_OPENCV_INCLUDE_DIR)
  message(FATAL_ERROR "OpenCV headers (opencv2/core.hpp) not found: install libopencv-core-dev")
endif()
add_library(tarsel::opencv INTERFACE IMPORTED)
set_target_properties(tarsel::opencv PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TARSEL_OPENCV_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${_tarsel_opencv_libs}")
message(STATUS "OpenCV modules: ${_tarsel_opencv_libs}")
