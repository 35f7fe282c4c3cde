# Installation and the Debian package: `cmake --install` lays out the agent under the prefix,
# `cpack` (in the build folder) turns the same layout into a .deb.
#
# The package must be configured with the prefix it installs to (the release preset uses /usr):
# the program finds its tray module and window program by the library folder compiled into it.

include(GNUInstallDirs)

set(PACKAGE_NAME "norva-print-agent" CACHE STRING "Debian package name")
set(PACKAGE_VENDOR "The Print Agent authors" CACHE STRING "Copyright holder and AppStream developer name")
set(PACKAGE_MAINTAINER "Print Agent maintainers <print-agent@oms.example>" CACHE STRING
  "Debian Maintainer field: name <address>")
set(PACKAGE_HOMEPAGE "${OMS_BASE_URL}" CACHE STRING "Homepage of the package and the AppStream entry")
set(PRODUCT_NAME "norva-print-agent")  # names the autostart entry (see the generated build constants)

# A package is built against one release's libraries, so its version names that release
# (0.1.3~deb12, 0.1.3~deb13): the two can't be confused, and apt on either sees the same order.
file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
set(os_id "")
set(os_version "")
set(os_codename "")
foreach(line IN LISTS os_release)
  if(line MATCHES "^ID=\"?([a-z0-9]+)")
    set(os_id ${CMAKE_MATCH_1})
  elseif(line MATCHES "^VERSION_CODENAME=\"?([a-z0-9]+)")
    set(os_codename ${CMAKE_MATCH_1})
  elseif(line MATCHES "^VERSION_ID=\"?([0-9.]+)")
    set(os_version ${CMAKE_MATCH_1})
  endif()
endforeach()
if(os_id STREQUAL "debian")
  string(REGEX REPLACE "\\..*" "" os_version "${os_version}")
  set(os_id deb)
endif()
set(PACKAGE_RELEASE_SUFFIX "~${os_id}${os_version}" CACHE STRING
  "Appended to the project version in the package's version (the release it was built on)")
set(PACKAGE_VERSION "${PRINT_AGENT_VERSION}${PACKAGE_RELEASE_SUFFIX}")

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Install prefix is ${CMAKE_INSTALL_PREFIX}; a Debian package is built from a /usr configuration")
endif()

set(PACKAGING_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PACKAGING_BINARY_DIR ${CMAKE_BINARY_DIR}/packaging)
set(PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PACKAGE_NAME})

# Release binaries get Debian's hardening flags (what dpkg-buildflags gives a package, with
# bindnow). These variables are read when the build files are written, so they reach every target.
string(APPEND CMAKE_CXX_FLAGS_RELEASE " -D_FORTIFY_SOURCE=2 -fstack-protector-strong")
foreach(kind EXE MODULE SHARED)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS_RELEASE " -Wl,-z,relro -Wl,-z,now")
endforeach()

# Files named for the application identifier, which is a build setting.
configure_file(${PACKAGING_SOURCE_DIR}/print-agent.desktop.in ${PACKAGING_BINARY_DIR}/${APP_IDENTIFIER}.desktop @ONLY)
configure_file(${PACKAGING_SOURCE_DIR}/print-agent.metainfo.xml.in
  ${PACKAGING_BINARY_DIR}/${APP_IDENTIFIER}.metainfo.xml @ONLY)
configure_file(${PACKAGING_SOURCE_DIR}/copyright.in ${PACKAGING_BINARY_DIR}/copyright @ONLY)
configure_file(${PACKAGING_SOURCE_DIR}/changelog.in ${PACKAGING_BINARY_DIR}/changelog @ONLY)
configure_file(${PACKAGING_SOURCE_DIR}/print-agent.1.in ${PACKAGING_BINARY_DIR}/print-agent.1 @ONLY)

# Debian wants the manual and the changelog compressed at maximum, without a time stamp.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(COMPRESSED_DOCS)
foreach(doc changelog print-agent.1)
  add_custom_command(OUTPUT ${PACKAGING_BINARY_DIR}/${doc}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${PACKAGING_BINARY_DIR}/${doc} > ${PACKAGING_BINARY_DIR}/${doc}.gz
    DEPENDS ${PACKAGING_BINARY_DIR}/${doc}
    COMMENT "Compressing ${doc}")
  list(APPEND COMPRESSED_DOCS ${PACKAGING_BINARY_DIR}/${doc}.gz)
endforeach()
add_custom_target(packaging_docs ALL DEPENDS ${COMPRESSED_DOCS})

install(TARGETS print-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The tray module and the window program, where the program looks for them
# (PRINT_AGENT_PLUGIN_INSTALL_DIR).
install(TARGETS print_agent_tray LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/print-agent)
install(TARGETS print-agent-ui RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/print-agent)

install(FILES ${PACKAGING_BINARY_DIR}/${APP_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${PACKAGING_BINARY_DIR}/${APP_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
# The icon set into the hicolor theme; the @2x image of 128 px is the 256 px icon.
foreach(icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}/apps
    RENAME ${APP_IDENTIFIER}.png)
endforeach()
install(FILES ${PACKAGING_BINARY_DIR}/print-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PACKAGING_BINARY_DIR}/copyright ${PACKAGING_BINARY_DIR}/changelog.gz DESTINATION ${PACKAGE_DOC_DIR})

# The administrator's policy (docs/fleet.md): an annotated example to copy to POLICY_FILE, and
# the entry that starts the agent at login for every user where that policy says so (the agent
# reads the policy and ends at once where it doesn't). Absolute: /etc whatever the prefix.
configure_file(${PACKAGING_SOURCE_DIR}/policy.example.json ${PACKAGING_BINARY_DIR}/policy.example.json @ONLY)
install(FILES ${PACKAGING_BINARY_DIR}/policy.example.json DESTINATION ${PACKAGE_DOC_DIR})
set(SYSTEM_AUTOSTART_ENTRY "/etc/xdg/autostart/${PACKAGE_NAME}-system.desktop")
configure_file(${PACKAGING_SOURCE_DIR}/print-agent-system-autostart.desktop.in
  ${PACKAGING_BINARY_DIR}/${PACKAGE_NAME}-system.desktop @ONLY)
install(FILES ${PACKAGING_BINARY_DIR}/${PACKAGE_NAME}-system.desktop DESTINATION /etc/xdg/autostart)

# The vendor's repository (APT_REPOSITORY_URL and APT_REPOSITORY_KEY, cmake/BuildConfig.cmake):
# an apt source for this package's own release, trusted for that repository only (Signed-By),
# so that apt, GNOME Software and unattended upgrades bring new versions. The source is a
# conffile: a person's edit (or disabling it) survives upgrades, and purge removes it. The key
# is inside the source (apt reads an armored key in Signed-By), so that a package removed
# without purge leaves a source that still verifies, not one whose key is gone.
set(APT_REPOSITORY_SUITE "${os_codename}" CACHE STRING "Suite of the repository this package updates from")
# Files under /etc are conffiles: a person's edit survives upgrades, and purge removes them.
set(PACKAGE_CONFFILE_LIST "${SYSTEM_AUTOSTART_ENTRY}\n")
if(APT_REPOSITORY_URL AND APT_REPOSITORY_KEY)
  if(NOT EXISTS "${APT_REPOSITORY_KEY}")
    message(FATAL_ERROR "APT_REPOSITORY_KEY: no file ${APT_REPOSITORY_KEY}")
  endif()
  file(READ "${APT_REPOSITORY_KEY}" key_text)
  string(REPLACE "\r" "" key_text "${key_text}")
  string(STRIP "${key_text}" key_text)
  if(NOT key_text MATCHES "^-----BEGIN PGP PUBLIC KEY BLOCK-----\n.*\n-----END PGP PUBLIC KEY BLOCK-----$")
    message(FATAL_ERROR "APT_REPOSITORY_KEY: ${APT_REPOSITORY_KEY} is not one armored public key block "
      "(gpg --armor --export KEY... > FILE)")
  endif()
  # A field's continuation lines: each indented by a space, an empty one written as " .".
  string(REPLACE "\n\n" "\n.\n" key_text "${key_text}")
  string(REPLACE "\n" "\n " APT_SIGNED_BY "\n${key_text}")
  set(APT_SOURCES "/etc/apt/sources.list.d/${PACKAGE_NAME}.sources")
  configure_file(${PACKAGING_SOURCE_DIR}/apt.sources.in ${PACKAGING_BINARY_DIR}/${PACKAGE_NAME}.sources @ONLY)
  # Absolute: /etc whatever the prefix.
  install(FILES ${PACKAGING_BINARY_DIR}/${PACKAGE_NAME}.sources DESTINATION /etc/apt/sources.list.d)
  string(APPEND PACKAGE_CONFFILE_LIST "${APT_SOURCES}\n")
  configure_file(${PACKAGING_SOURCE_DIR}/lintian-overrides.in ${PACKAGING_BINARY_DIR}/lintian-overrides @ONLY)
  install(FILES ${PACKAGING_BINARY_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${PACKAGE_NAME})
elseif(APT_REPOSITORY_URL OR APT_REPOSITORY_KEY)
  message(FATAL_ERROR "APT_REPOSITORY_URL and APT_REPOSITORY_KEY go together: set both, or neither")
endif()

file(WRITE ${PACKAGING_BINARY_DIR}/conffiles "${PACKAGE_CONFFILE_LIST}")
set(PACKAGE_CONFFILES ${PACKAGING_BINARY_DIR}/conffiles)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR ${PACKAGE_VENDOR})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prints shipping labels and documents for the OMS web application")
set(CPACK_PACKAGE_DESCRIPTION "Print Agent lets the OMS order-management web application print shipping
labels (ZPL) and documents (PDF) on this computer's CUPS printers. It lives
in the tray, serves paired browser pages on 127.0.0.1:12998 and fetches the
jobs of this computer from the OMS cloud; every job goes through one queue
and lp.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Library dependencies come from what the binaries link (dpkg-shlibdeps); these are what they
# start or load at run time: lp and lpstat, the web engine's helper process, Qt's display plugins
# (X11; Wayland, without which a Wayland session uses X11 or runs without windows).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client, libqt6webenginecore6-bin, qt6-qpa-plugins, qt6-wayland")
# A local CUPS server to print to, and xdg-open for "Open logs".
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGE_CONFFILES})
include(CPack)
