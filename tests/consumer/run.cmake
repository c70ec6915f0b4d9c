# Installs the build in TARSEL_BUILD_DIR into a fresh prefix under WORK_DIR,
# builds the consumer project in CONSUMER_DIR against it through the CMake
# package and through pkg-config, and runs both builds and the installed tool.
# With -DPYTHON=interpreter and -DPYTHON_DIR=its package folder under the prefix,
# it also filters an image through the installed Python package.
foreach(_variable TARSEL_BUILD_DIR WORK_DIR CONSUMER_DIR CXX GENERATOR)
  if(NOT DEFINED ${_variable})
    message(FATAL_ERROR "run.cmake needs -D${_variable}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "failed (${_status}): ${ARGN}\n${_out}")
  endif()
  set(output "${_out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(_prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${TARSEL_BUILD_DIR} --prefix ${_prefix})

# The installed tool runs from its prefix: with no arguments it prints its usage.
run(${_prefix}/bin/tarsel)
if(NOT output MATCHES "Usage:")
  message(FATAL_ERROR "the installed tool printed no usage text:\n${output}")
endif()
# A BMP file takes OpenCV's codecs, which the installed tool loads from its
# own folder.
run(${_prefix}/bin/tarsel -i ${CONSUMER_DIR}/../../samples/camera.png -r 1 -o ${WORK_DIR}/camera.bmp)
if(NOT EXISTS ${WORK_DIR}/camera.bmp)
  message(FATAL_ERROR "the installed tool wrote no BMP file:\n${output}")
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${_prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
if(NOT output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "the consumer built with find_package printed:\n${output}")
endif()

find_program(_pkg_config NAMES pkg-config pkgconf REQUIRED)
file(GLOB _pc_files ${_prefix}/*/tarsel.pc ${_prefix}/*/*/tarsel.pc ${_prefix}/*/*/*/tarsel.pc)
list(LENGTH _pc_files _pc_count)
if(NOT _pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed tarsel.pc, found: ${_pc_files}")
endif()
get_filename_component(_pc_dir ${_pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pc_dir})
run(${_pkg_config} --cflags tarsel)
separate_arguments(_cflags UNIX_COMMAND "${output}")
run(${_pkg_config} --libs tarsel)
separate_arguments(_libs UNIX_COMMAND "${output}")
run(${_pkg_config} --variable=libdir tarsel)
string(STRIP "${output}" _libdir)
# The prefix is no system directory, so a shared libtarsel needs the run path.
run(${CXX} -std=c++17 ${_cflags} ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${_libs}
    -Wl,-rpath,${_libdir})
run(${WORK_DIR}/consumer-pc)
if(NOT output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "the consumer built with pkg-config printed:\n${output}")
endif()

if(DEFINED PYTHON)
  set(ENV{PYTHONPATH} ${_prefix}/${PYTHON_DIR})
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  run(${PYTHON} -c [=[
import numpy as np
import tarsel, tarsel.batch, tarsel.dask
assert tarsel.__file__.startswith(tarsel.__path__[0])
image = np.full((9, 11), 40, np.uint8)
image[4, 5] = 250
result = tarsel.weighted_median_filter(image, np.zeros_like(image), radius=2)
assert (result == 40).all()
print("python ok:", tarsel.__path__[0])
]=])
  if(NOT output MATCHES "python ok: ${_prefix}/")
    message(FATAL_ERROR "the installed Python package printed:\n${output}")
  endif()
endif()
