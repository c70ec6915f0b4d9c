# Every header of filter/ and tool/ compiles on its own: each is included alone
# in a generated translation unit of its own, with the project's warnings as
# errors. The target tarsel_headers is left out of the default build; the
# headers stage of scripts/test.sh builds it. The headers of python/ need
# pybind11's and Python's and are left out.
file(GLOB_RECURSE _tarsel_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/filter/*.h ${PROJECT_SOURCE_DIR}/tool/*.h)
set(_tarsel_header_units)
foreach(_header IN LISTS _tarsel_headers)
  string(MAKE_C_IDENTIFIER ${_header} _unit)
  set(_unit ${CMAKE_CURRENT_BINARY_DIR}/headerCheck/${_unit}.cpp)
  file(GENERATE OUTPUT ${_unit} CONTENT "#include \"${PROJECT_SOURCE_DIR}/${_header}\"\n")
  list(APPEND _tarsel_header_units ${_unit})
endforeach()
add_library(tarsel_headers OBJECT EXCLUDE_FROM_ALL ${_tarsel_header_units})
target_include_directories(tarsel_headers PRIVATE ${PROJECT_SOURCE_DIR}/filter ${PROJECT_SOURCE_DIR}/tool)
target_link_libraries(tarsel_headers PRIVATE tarsel::opencv)
if(MSVC)
  target_compile_options(tarsel_headers PRIVATE ${TARSEL_WARNING_FLAGS} /WX)
else()
  target_compile_options(tarsel_headers PRIVATE ${TARSEL_WARNING_FLAGS} -Werror)
endif()
