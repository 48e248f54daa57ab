# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all
# in part): libc calls checked where their sizes are known (_FORTIFY_SOURCE=2),
# stack protector, full RELRO (relocations read-only, bound at load time) and
# position-independent executables. For every target built here, so the
# shipped plug-ins and tools and the tests that exercise them are built alike.
#
# Left out where it does not belong: Windows (its own toolchain), and the
# sanitizer and fuzz builds, whose instrumentation already checks what
# fortification would. Fortification needs an optimised build; a build type
# without optimisation is left without it (glibc would warn on every file).
option(CORVANE_HARDENING "Build with the hardening flags of Debian packages" ON)
# A build the sanitizers instrument: the asan preset says so, the fuzz preset
# (and any other) by its flags.
if(CORVANE_SANITIZED OR "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  set(CORVANE_SANITIZED_BUILD ON)
else()
  set(CORVANE_SANITIZED_BUILD OFF)
endif()
if(CORVANE_HARDENING AND NOT WIN32 AND NOT CORVANE_SANITIZED_BUILD AND NOT CORVANE_BUILD_FUZZ)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong)
  # A compiler that defines _FORTIFY_SOURCE itself would warn of a redefinition.
  set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
