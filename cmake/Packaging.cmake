# Install layout and the Debian package: `cmake --install` puts the programs in bin/ and the
# desktop entry, icon and AppStream metadata where desktops look for them; `cpack -G DEB`
# builds the package from the same rules.
include(GNUInstallDirs)

set(QG_APP_ID dev.quillgate.Quillgate)
set(QG_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)

if(TARGET quillgate-proxy)
    install(TARGETS quillgate-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET quillgate)
    install(TARGETS quillgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(NOT APPLE)
        install(FILES ${QG_PACKAGING_DIR}/${QG_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
        install(FILES ${QG_PACKAGING_DIR}/${QG_APP_ID}.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
        install(FILES ${QG_PACKAGING_DIR}/${QG_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    endif()
endif()

set(CPACK_PACKAGE_NAME quillgate)
set(CPACK_PACKAGE_VENDOR "The Quillgate developers")
set(CPACK_PACKAGE_CONTACT "The Quillgate developers <quillgate@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "See and change the HTTP and HTTPS traffic of the apps you build")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded as plugins, so shlibdeps cannot see them: the windowing system's platform plugin and
# the SVG icon engine.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# The setup actions use these when present: NSS databases, the system store and its dialog,
# Android devices. The proxy itself runs without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnss3-tools, ca-certificates, pkexec, adb")
# Stripped programs: the package carries no debugging information.
set(CPACK_STRIP_FILES ON)
include(CPack)
