# The header-only libraries corvane-alpaca uses (CLI11, nlohmann-json, and
# Boost's Beast and Asio for HTTP), for the
# Windows cross build, taken from Debian's packages for the build machine:
# their headers are the same on every system. Only their own folders are put
# on the include path (through links under the build directory), never
# /usr/include itself, whose C library headers are the build machine's. Each
# gets a package configuration of its own, so that find_package finds it as
# on Linux.
set(corvane_header_root ${CMAKE_BINARY_DIR}/header-libraries)
file(MAKE_DIRECTORY ${corvane_header_root}/include)

foreach(entry "CLI11|CLI11::CLI11|CLI|CLI/CLI.hpp" "nlohmann_json|nlohmann_json::nlohmann_json|nlohmann|nlohmann/json.hpp"
              "Boost|Boost::headers|boost|boost/beast.hpp")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 package)
  list(GET fields 1 target)
  list(GET fields 2 folder)
  list(GET fields 3 header)
  find_path(corvane_${package}_include ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT corvane_${package}_include)
    message(FATAL_ERROR "${header} not found in /usr/include: install the Debian package of ${package}")
  endif()
  file(CREATE_LINK ${corvane_${package}_include}/${folder} ${corvane_header_root}/include/${folder} SYMBOLIC)
  set(config ${corvane_header_root}/${package})
  file(WRITE ${config}/${package}Config.cmake
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${corvane_header_root}/include\")\n"
       "endif()\n")
  # Whatever version is asked for: the headers are the installed ones.
  file(WRITE ${config}/${package}ConfigVersion.cmake
       "set(PACKAGE_VERSION \"\${PACKAGE_FIND_VERSION}\")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(${package}_DIR ${config} CACHE PATH "Package configuration of ${package} for the Windows build" FORCE)
endforeach()
