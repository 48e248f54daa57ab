# Installation layout and the Debian package (cpack -G DEB).
#
#   <prefix>/bin/                      indi_corvane_ccd, corvane-capture, corvane-alpaca
#   <prefix>/<libdir>/corvane/         libcorvane.so (hardware), libcorvane-sim.so (virtual camera)
#   <prefix>/include/corvane/plugin.h  the host header
#   <prefix>/share/indi/               indi_corvane_ccd.xml, so INDI clients list the driver
#   <prefix>/share/doc/corvane/        the guides, copyright (machine-readable), changelog.Debian.gz
#   <prefix>/share/man/man1/           the tools' manual pages
#   <prefix>/lib/udev/rules.d/         the lp group's access to /dev/parport*
#   <prefix>/lib/systemd/system/       corvane-alpaca.service, installed but not enabled
#
# The tools find the plug-ins from their own directory as ../<libdir>/corvane
# (host/session/plugin_locator.h), and in the <libdir> the build was configured for;
# the service starts <bindir>/corvane-alpaca. The package installs under the
# build's own prefix (/usr unless the build was told otherwise), so that
# both hold in the installed tree.
include(GNUInstallDirs)
set(CORVANE_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/corvane)

install(TARGETS corvane corvane-sim LIBRARY DESTINATION ${CORVANE_PLUGIN_INSTALL_DIR})

if(TARGET indi_corvane_ccd)
  install(TARGETS indi_corvane_ccd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/indi/indi_corvane_ccd.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/indi)
endif()
# corvane-capture and corvane-alpaca carry their own install rules.
if(TARGET corvane-alpaca)
  install(FILES ${PROJECT_BINARY_DIR}/alpaca/corvane-alpaca.service DESTINATION lib/systemd/system)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/plugin/include/corvane/plugin.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane)
file(GLOB corvane_guides ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${corvane_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-corvane-parport.rules DESTINATION lib/udev/rules.d)

# The package's own documents, as Debian policy places them: the copyright
# file as it is, the changelog compressed with gzip -9n (no name or time
# stamp, so the same source gives the same file).
set(CORVANE_PACKAGE_RELEASE 1)
set(corvane_package_version ${PROJECT_VERSION}-${CORVANE_PACKAGE_RELEASE})
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog corvane_changelog_head LIMIT_COUNT 1)
if(NOT corvane_changelog_head MATCHES "^corvane \\(${corvane_package_version}\\) ")
  message(FATAL_ERROR "packaging/changelog begins \"${corvane_changelog_head}\": its first entry must be for "
                      "corvane ${corvane_package_version}, the version the package is built as")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian is told to accept, each with its reason in the file.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME corvane)

set(corvane_package_docs ${PROJECT_BINARY_DIR}/packaging)
find_program(CORVANE_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${corvane_package_docs}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_package_docs}
  COMMAND ${CORVANE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${corvane_package_docs}/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the package's changelog")
set(corvane_package_files ${corvane_package_docs}/changelog.Debian.gz)
install(FILES ${corvane_package_docs}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages: the tools' own --help through help2man (with the sections
# --help has no place for from packaging/man/<tool>.h2m), and a page written
# by hand for the INDI driver, which has no --help of its own (indiserver runs
# it). Built only where the tools can run: not cross-compiled, not under the
# sanitizers.
find_program(CORVANE_HELP2MAN help2man)
set(corvane_manuals)
if(NOT CMAKE_CROSSCOMPILING AND NOT CORVANE_SANITIZED_BUILD)
  set(corvane_man_summary_corvane-capture "take dated FITS images with a Corvane 12 bits camera")
  set(corvane_man_summary_corvane-alpaca "ASCOM Alpaca server for the Corvane 12 bits camera")
  foreach(tool corvane-capture corvane-alpaca)
    if(NOT TARGET ${tool})
      continue()
    endif()
    if(NOT CORVANE_HELP2MAN)
      message(WARNING "help2man is not installed: the package will have no manual page for ${tool} "
                      "(scripts/debian-packages.txt lists it)")
      continue()
    endif()
    set(include_file ${PROJECT_SOURCE_DIR}/packaging/man/${tool}.h2m)
    set(include_option)
    set(include_depends)
    if(EXISTS ${include_file})
      set(include_option --include=${include_file})
      set(include_depends ${include_file})
    endif()
    add_custom_command(
      OUTPUT ${corvane_package_docs}/${tool}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_package_docs}
      COMMAND ${CORVANE_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
              "--name=${corvane_man_summary_${tool}}" ${include_option}
              --output=${corvane_package_docs}/${tool}.1 $<TARGET_FILE:${tool}>
      COMMAND ${CORVANE_GZIP} -9nf ${corvane_package_docs}/${tool}.1
      DEPENDS ${tool} ${include_depends}
      COMMENT "Manual page of ${tool} from its --help")
    list(APPEND corvane_manuals ${corvane_package_docs}/${tool}.1.gz)
  endforeach()
endif()
if(TARGET indi_corvane_ccd)
  add_custom_command(
    OUTPUT ${corvane_package_docs}/indi_corvane_ccd.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_package_docs}
    COMMAND ${CORVANE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/man/indi_corvane_ccd.1 >
            ${corvane_package_docs}/indi_corvane_ccd.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/indi_corvane_ccd.1
    COMMENT "Compressing the INDI driver's manual page")
  list(APPEND corvane_manuals ${corvane_package_docs}/indi_corvane_ccd.1.gz)
endif()
add_custom_target(corvane_package_documents ALL DEPENDS ${corvane_package_files} ${corvane_manuals})
if(corvane_manuals)
  install(FILES ${corvane_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Stripping as Debian's dh_strip does: besides the symbols, the compiler's
# .comment and the .note section, which a packaged binary does not need.
# Runs last, after every target's own install rule.
set(corvane_stripped)
foreach(library corvane corvane-sim)
  if(TARGET ${library})
    list(APPEND corvane_stripped "${CORVANE_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:${library}>")
  endif()
endforeach()
foreach(tool indi_corvane_ccd corvane-capture corvane-alpaca)
  if(TARGET ${tool})
    list(APPEND corvane_stripped "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${tool}>")
  endif()
endforeach()
install(CODE "
if(CMAKE_INSTALL_DO_STRIP)
  foreach(file ${corvane_stripped})
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${path}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"could not strip \${path}\")
    endif()
  endforeach()
endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <maintainers@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drivers for the Corvane 12 bits CCD camera on the parallel port")
# One paragraph, lines within 80 columns as the Debian description asks.
set(CPACK_PACKAGE_DESCRIPTION "The Corvane 12 bits is a 768 x 512 pixel, 12-bit CCD camera attached to
the PC parallel port. This package holds its plug-in library for the real
camera and the same plug-in on a virtual camera for trying everything without
hardware, corvane-capture for dated FITS images from the command line, the
INDI driver indi_corvane_ccd for KStars/Ekos and other INDI clients, and
corvane-alpaca, which serves the camera to ASCOM Alpaca clients over HTTP
(with a systemd unit, not enabled), with a udev rule that gives the lp group
the parallel ports.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The package installs under ${CMAKE_INSTALL_PREFIX}, the build's prefix; a Debian package wants /usr")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CORVANE_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "indi-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "kstars")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
