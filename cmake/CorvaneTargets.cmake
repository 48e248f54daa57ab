# Helpers shared by every folder of the build.

# Warnings on, and clean, for every target of ours.
function(corvane_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
                                             -Wcast-qual -Wformat=2 -Wundef)
  endif()
endfunction()

# A target whose files share heavy headers (INDI's, Asio's, nlohmann's JSON) is
# compiled as one file (CMake's unity build): each header is parsed, and each
# template it instantiates compiled, once for the target instead of once for
# each file. The files stay apart in the tree; a name local to one of them
# must not be defined in another.
function(corvane_compile_as_one target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# A shipped plug-in library: the camera core plus exactly one backend, exporting
# the 48 host entries and nothing else.
function(corvane_add_plugin_library name backend)
  add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/plugin/library.cpp)
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,corvane_core>" ${backend})
  set_target_properties(${name} PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/plugin/exports.def)
    # The entries are __stdcall (Name@N inside the objects); the .def lists the
    # plain names and the stdcall fix-up binds each to its decorated symbol.
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--kill-at
                        -Wl,--enable-stdcall-fixup $<$<CONFIG:Release>:-s>)
  else()
    target_link_options(${name} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/plugin/exports.map"
                        -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/plugin/exports.map)
  endif()
  corvane_warnings(${name})
endfunction()

# The layers, as include roots. No target has the repository root on its
# include path: a folder's headers are reached as "<folder>/<header>" through
# ${CMAKE_BINARY_DIR}/layers/<root>, a directory that holds one link to the
# folder (or, with FILES, links to those headers alone). Only the targets that
# link the exporting target get that root, so an include that runs against the
# layers does not compile.
#
#   corvane_layer(<target> <PUBLIC|PRIVATE|INTERFACE> <folder> [ROOT <root>] [FILES <header>...])
#
# <root> defaults to the folder's name with / turned to _.
function(corvane_layer target scope folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "ROOT" "FILES")
  if(NOT arg_ROOT)
    string(REPLACE "/" "_" arg_ROOT ${folder})
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${arg_ROOT})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(arg_FILES)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header ${arg_FILES})
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${folder}/${header})
        message(FATAL_ERROR "corvane_layer: ${folder}/${header} does not exist")
      endif()
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder}/${header} ${root}/${folder}/${header} SYMBOLIC)
    endforeach()
  else()
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# The compile settings every object of the camera core shares.
function(corvane_core_objects target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT MSVC)
    # The plug-in never changes the caller's floating-point environment and
    # must see it as it is.
    target_compile_options(${target} PRIVATE -frounding-math)
  endif()
  corvane_warnings(${target})
endfunction()
