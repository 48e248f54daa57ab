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
