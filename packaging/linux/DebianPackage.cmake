# The Debian package, built with cpack from a configured and built tree (scripts/build-package.sh).
# Destinations are all relative, so the package installs under /usr whatever the build's prefix.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvellian-updater)
set(CPACK_PACKAGE_VENDOR Corvellian)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORVELLIAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Corvellian and Tessaline devices")
# Lines of at most 72 characters: lintian reads them as an 80-column terminal would.
set(CPACK_PACKAGE_DESCRIPTION
  "Corvellian Updater notices a Corvellian or a Tessaline plugged in over
USB, reads its serial number and firmware version over the serial port,
lists the firmware images published for it and flashes the chosen one.

Flashing uses Nordic Semiconductor's nrfutil, which is not part of this
package: download it from Nordic Semiconductor and place it at
/usr/lib/corvellian-updater/nrfutil.

The package's udev rule lets the user logged in at the seat open the
devices' serial ports and keeps ModemManager from probing them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CORVELLIAN_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVELLIAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies as dpkg-shlibdeps finds them in the stripped program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
