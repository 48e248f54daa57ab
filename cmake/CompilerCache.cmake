# Compiles go through ccache when it is here (Debian's ccache, which
# scripts/dev.sh installs), set up so that a second clone or a second build
# folder of the same sources finds the first one's objects: paths under the
# source tree are taken relative to it (CCACHE_BASEDIR), the build folder is
# not part of the key (CCACHE_NOHASHDIR), and the objects themselves name the
# sources relative to the tree (-ffile-prefix-map), whichever folder built them.
# A compile the cache does not have is not preprocessed a second time for its
# key (CCACHE_DEPEND): the key is taken from the headers the compiler lists
# (-MD, which every compile here has), so a first build costs little more than
# one without the cache.
option(CORVANE_CCACHE "Compile through ccache when it is installed" ON)

if(NOT MSVC)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()

if(CORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(CORVANE_CCACHE_PROGRAM ccache NO_CMAKE_FIND_ROOT_PATH)
  find_program(CORVANE_ENV_PROGRAM env NO_CMAKE_FIND_ROOT_PATH)
  if(CORVANE_CCACHE_PROGRAM AND CORVANE_ENV_PROGRAM)
    # The tests' precompiled header (tests/CMakeLists.txt) is cached too.
    set(corvane_launcher ${CORVANE_ENV_PROGRAM} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_DEPEND=true
                         CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                         ${CORVANE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${corvane_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${corvane_launcher})
  else()
    message(STATUS "ccache not found: compiling without a compiler cache")
  endif()
endif()
