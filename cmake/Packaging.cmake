# Installation layout and the Debian package (cpack -G DEB).
#
#   <prefix>/bin/                      indi_corvane_ccd, corvane-capture
#   <prefix>/<libdir>/corvane/         libcorvane.so (hardware), libcorvane-sim.so (virtual camera)
#   <prefix>/include/corvane/plugin.h  the host header
#   <prefix>/share/indi/               indi_corvane_ccd.xml, so INDI clients list the driver
#   <prefix>/share/doc/corvane/        the guides
#   <prefix>/lib/udev/rules.d/         the lp group's access to /dev/parport*
#
# The tools find the plug-ins from their own directory as ../<libdir>/corvane
# (host/plugin_locator.h), so the layout holds under any prefix; the package's
# prefix is /usr.
include(GNUInstallDirs)
set(CORVANE_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/corvane)

install(TARGETS corvane corvane-sim LIBRARY DESTINATION ${CORVANE_PLUGIN_INSTALL_DIR})

if(TARGET indi_corvane_ccd)
  install(TARGETS indi_corvane_ccd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/indi/indi_corvane_ccd.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/indi)
endif()
# corvane-capture carries its own install rule (capture/CMakeLists.txt).

install(FILES ${PROJECT_SOURCE_DIR}/plugin/include/corvane/plugin.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane)
file(GLOB corvane_guides ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${corvane_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-corvane-parport.rules DESTINATION lib/udev/rules.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <maintainers@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drivers for the Corvane 12 bits CCD camera on the parallel port")
set(CPACK_PACKAGE_DESCRIPTION
    "The camera plug-in (real camera and virtual camera), corvane-capture for dated FITS images, and the INDI driver indi_corvane_ccd for KStars/Ekos and other INDI clients.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "indi-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "kstars")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
