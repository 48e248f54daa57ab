# Cross build of the 32-bit Windows programs with mingw-w64 (Debian
# g++-mingw-w64-i686).
#
# CORVANE_MINGW_THREADS picks the compiler's thread model:
#  - win32 (the default), for the plug-in libraries and their tests: it needs no
#    winpthread, so a static link leaves only KERNEL32 and msvcrt as imports;
#  - posix, for corvane-alpaca, whose std::thread and std::future the win32
#    model of this compiler lacks; winpthread is linked in statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CORVANE_MINGW_TRIPLET i686-w64-mingw32)
set(CORVANE_MINGW_THREADS win32 CACHE STRING "Thread model of the mingw-w64 compiler: win32 or posix")
set_property(CACHE CORVANE_MINGW_THREADS PROPERTY STRINGS win32 posix)

find_program(CMAKE_C_COMPILER NAMES ${CORVANE_MINGW_TRIPLET}-gcc-${CORVANE_MINGW_THREADS} ${CORVANE_MINGW_TRIPLET}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${CORVANE_MINGW_TRIPLET}-g++-${CORVANE_MINGW_THREADS}
                                      ${CORVANE_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CORVANE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
