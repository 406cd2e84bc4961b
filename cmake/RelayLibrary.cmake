# relay_library(<folder> [DEPENDS <folder>...] [LINK <target>...])
#
# One static library per subsystem folder of src/, named relay_<folder>. Each library gets an
# include root of its own that holds only its folder; the roots of the folders it depends on
# come with those libraries. A file can therefore include only its own subsystem and the ones
# below it: an include against the layering fails to build.
function(relay_library folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${folder}/*/*.cpp)
  set(target relay_${folder})
  add_library(${target} STATIC ${sources})
  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
  set(deps)
  foreach(dep IN LISTS ARG_DEPENDS)
    list(APPEND deps relay_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps} ${ARG_LINK})
endfunction()
