# The 32-bit Windows plug-in libraries, built from the same sources by the
# mingw-w64 cross compiler into <build>/windows, and tested on this machine:
# their export and import tables, and the Windows test host running them under
# wine. Without the cross compiler, wine or objdump the tests report skipped.
option(CORVANE_BUILD_WINDOWS_DLLS "Cross-build the 32-bit Windows libraries when i686-w64-mingw32 is found" ON)

find_program(CORVANE_MINGW_CXX NAMES i686-w64-mingw32-g++-win32 i686-w64-mingw32-g++)
find_program(CORVANE_MINGW_OBJDUMP i686-w64-mingw32-objdump)

set(CORVANE_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
set(CORVANE_WINDOWS_BIN ${CORVANE_WINDOWS_DIR}/bin)
set(corvane_windows_built 0)

if(CORVANE_BUILD_WINDOWS_DLLS AND CORVANE_MINGW_CXX)
  include(ExternalProject)
  set(corvane_windows_built 1)
  ExternalProject_Add(corvane_windows
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CORVANE_WINDOWS_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/windows-prefix
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-i686-mingw32.cmake
               -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
               -DCORVANE_CCACHE=${CORVANE_CCACHE}
               -DCORVANE_BUILD_TOOLS=OFF
               -DCORVANE_BUILD_TESTS=OFF
               -DCORVANE_BUILD_BENCH=OFF
               -DCORVANE_BUILD_FUZZ=OFF
               -DCORVANE_BUILD_WINDOWS_HOST=ON
    # The sources are this tree's own: let the inner build decide what is out of date.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${CORVANE_WINDOWS_BIN}/corvane.dll ${CORVANE_WINDOWS_BIN}/corvane-sim.dll
                     ${CORVANE_WINDOWS_BIN}/corvane-host-test.exe ${CORVANE_WINDOWS_BIN}/corvane-windows-backend-test.exe
                     ${CORVANE_WINDOWS_BIN}/corvane-inpout-test.exe ${CORVANE_WINDOWS_BIN}/inpout/corvane.dll
                     ${CORVANE_WINDOWS_BIN}/inpout/inpout32.dll
  )
elseif(CORVANE_BUILD_WINDOWS_DLLS)
  message(STATUS "i686-w64-mingw32-g++ not found: the Windows libraries are not built and their tests will skip")
endif()

# corvane-alpaca.exe, from the same sources with the compiler's posix thread
# model (the server's threads and futures need it), in a build of its own that
# makes only the server; the .exe is put beside the DLLs in <build>/windows/bin.
# Its HTTP server is Boost.Beast, from the build machine's Boost headers.
find_program(CORVANE_MINGW_POSIX_CXX i686-w64-mingw32-g++-posix)
find_path(CORVANE_BOOST_BEAST_INCLUDE boost/beast.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(corvane_alpaca_exe_built 0)
set(corvane_alpaca_exe_missing "")
if(NOT CORVANE_MINGW_POSIX_CXX)
  set(corvane_alpaca_exe_missing "no i686-w64-mingw32 cross compiler with the posix thread model, i686-w64-mingw32-g++-posix")
elseif(NOT CORVANE_BOOST_BEAST_INCLUDE)
  set(corvane_alpaca_exe_missing "no Boost headers with Beast in /usr/include (the Debian package libboost-dev)")
endif()
if(corvane_windows_built AND NOT corvane_alpaca_exe_missing)
  set(corvane_alpaca_exe_built 1)
  set(corvane_alpaca_dir ${CMAKE_BINARY_DIR}/windows-alpaca)
  ExternalProject_Add(corvane_windows_alpaca
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${corvane_alpaca_dir}
    PREFIX ${CMAKE_BINARY_DIR}/windows-alpaca-prefix
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-i686-mingw32.cmake
               -DCORVANE_MINGW_THREADS=posix
               -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
               # GCC 12 sees a false overlap in libstdc++'s own string
               # concatenation when it targets 32-bit x86 (its bug 105329).
               -DCMAKE_CXX_FLAGS=-Wno-restrict
               -DCORVANE_BUILD_WINDOWS_ALPACA=ON
               -DCORVANE_CCACHE=${CORVANE_CCACHE}
               -DCORVANE_BUILD_WINDOWS_HOST=OFF
               -DCORVANE_BUILD_TOOLS=OFF
               -DCORVANE_BUILD_TESTS=OFF
               -DCORVANE_BUILD_BENCH=OFF
               -DCORVANE_BUILD_FUZZ=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target corvane-alpaca
          COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/bin/corvane-alpaca.exe
                  ${CORVANE_WINDOWS_BIN}/corvane-alpaca.exe
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    # After the libraries' build, which makes the folder the .exe goes to.
    DEPENDS corvane_windows
    BUILD_BYPRODUCTS ${CORVANE_WINDOWS_BIN}/corvane-alpaca.exe)
elseif(corvane_windows_built)
  message(STATUS "${corvane_alpaca_exe_missing}: corvane-alpaca.exe is not built and its test will skip")
endif()

# The Windows installer, corvane-setup.exe, made with NSIS from the built
# programs and the guides (as Windows text) when makensis is here.
find_program(CORVANE_MAKENSIS makensis)
set(CORVANE_WINDOWS_INSTALLER ${CORVANE_WINDOWS_DIR}/corvane-setup.exe)
set(corvane_installer_built 0)
if(corvane_windows_built AND CORVANE_MAKENSIS)
  set(corvane_installer_built 1)
  set(corvane_installer_docs ${CORVANE_WINDOWS_DIR}/installer-docs)
  set(corvane_installer_texts)
  foreach(guide user-guide windows-host)
    set(text ${corvane_installer_docs}/${guide}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/docs/${guide}.md -DOUTPUT=${text}
              -P ${PROJECT_SOURCE_DIR}/packaging/windows/windows_text.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/${guide}.md ${PROJECT_SOURCE_DIR}/packaging/windows/windows_text.cmake)
    list(APPEND corvane_installer_texts ${text})
  endforeach()
  set(corvane_installer_programs ${CORVANE_WINDOWS_BIN}/corvane.dll ${CORVANE_WINDOWS_BIN}/corvane-sim.dll)
  if(corvane_alpaca_exe_built)
    list(APPEND corvane_installer_programs corvane_windows_alpaca ${CORVANE_WINDOWS_BIN}/corvane-alpaca.exe)
  endif()
  add_custom_command(OUTPUT ${CORVANE_WINDOWS_INSTALLER}
    COMMAND ${CORVANE_MAKENSIS} -V2 -WX -DVERSION=${PROJECT_VERSION} -DBIN=${CORVANE_WINDOWS_BIN}
            -DDOCS=${corvane_installer_docs} -DOUTFILE=${CORVANE_WINDOWS_INSTALLER}
            ${PROJECT_SOURCE_DIR}/packaging/windows/corvane.nsi
    DEPENDS corvane_windows ${corvane_installer_programs} ${corvane_installer_texts} ${PROJECT_SOURCE_DIR}/packaging/windows/corvane.nsi
    COMMENT "Building the Windows installer corvane-setup.exe")
  add_custom_target(corvane_windows_installer ALL DEPENDS ${CORVANE_WINDOWS_INSTALLER})
elseif(corvane_windows_built)
  message(STATUS "makensis not found: the Windows installer is not built and its test will skip")
endif()

if(NOT CORVANE_BUILD_TESTS OR NOT CORVANE_BUILD_WINDOWS_DLLS)
  return()
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(corvane_windows_tests ${PROJECT_SOURCE_DIR}/tests/windows)
if(NOT CORVANE_MINGW_OBJDUMP)
  set(CORVANE_MINGW_OBJDUMP i686-w64-mingw32-objdump)
endif()

set(corvane_checked_programs)
if(corvane_alpaca_exe_built)
  set(corvane_checked_programs --program ${CORVANE_WINDOWS_BIN}/corvane-alpaca.exe)
endif()
add_test(NAME windows.exports
         COMMAND ${Python3_EXECUTABLE} ${corvane_windows_tests}/check_exports.py --objdump ${CORVANE_MINGW_OBJDUMP}
                 --built ${corvane_windows_built} ${corvane_checked_programs} ${CORVANE_WINDOWS_BIN}/corvane.dll
                 ${CORVANE_WINDOWS_BIN}/corvane-sim.dll)
set_tests_properties(windows.exports PROPERTIES SKIP_RETURN_CODE 77 LABELS "windows;check")

# One wine prefix under the build directory, shared by these tests and made
# on the first run. Every test that runs wine holds the lock corvane_wine: they
# take turns with the prefix, and one wine server at a time is what a small
# machine holds beside the other tests.
set(corvane_wine_prefix ${CMAKE_BINARY_DIR}/windows-wineprefix)
set(corvane_oracle ${CMAKE_BINARY_DIR}/windows-test/oracle.pgm)
set(corvane_wine_tests
    "windows.backend|corvane-windows-backend-test.exe"
    "windows.host.sim|corvane-host-test.exe|corvane-sim.dll|capture"
    "windows.host.hardware|corvane-host-test.exe|corvane.dll|noport"
    # The hardware library reaching the camera through an inpout32.dll beside it.
    "windows.host.inpout|corvane-host-test.exe|inpout\\corvane.dll|capture"
    # Where inpout32 is looked for, and its refusals; @TEMPDIR@ is a fresh folder.
    "windows.inpout|corvane-inpout-test.exe|@TEMPDIR@")
# Each virtual camera draws noise of its own unless its settings name a noise
# seed: named here, so that a capture through the stand-in inpout32 can be
# compared with the virtual camera linked into the test itself.
foreach(entry IN LISTS corvane_wine_tests)
  string(REPLACE "|" ";" fields "${entry}")
  list(POP_FRONT fields name program)
  add_test(NAME ${name}
           COMMAND sh ${corvane_windows_tests}/run-under-wine.sh ${corvane_wine_prefix} ${corvane_windows_built}
                   ${CORVANE_WINDOWS_BIN}/${program} ${fields})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK corvane_wine TIMEOUT 300
                                          LABELS "windows;wine" ENVIRONMENT "CORVANE_SIM=oracle=${corvane_oracle},noise-seed=1")
endforeach()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/windows-test)

# A wine prefix of its own, made for each run in a temporary folder.
add_test(NAME windows.installer
         COMMAND sh ${corvane_windows_tests}/installer_test.sh ${CORVANE_WINDOWS_INSTALLER} ${corvane_windows_built}
                 ${corvane_installer_built} ${CORVANE_WINDOWS_BIN})
set_tests_properties(windows.installer PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK corvane_wine TIMEOUT 300
                                                   LABELS "windows;wine")

# corvane-alpaca.exe on the virtual camera under wine, served to this machine
# on loopback, in the shared wine prefix.
add_test(NAME windows.alpaca
         COMMAND ${Python3_EXECUTABLE} ${corvane_windows_tests}/alpaca_test.py --prefix ${corvane_wine_prefix}
                 --built ${corvane_alpaca_exe_built} "--missing=${corvane_alpaca_exe_missing}"
                 --bin ${CORVANE_WINDOWS_BIN})
set_tests_properties(windows.alpaca PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK corvane_wine TIMEOUT 300
                                               LABELS "windows;wine")
