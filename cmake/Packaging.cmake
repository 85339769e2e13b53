# The Debian package of the three programs: `make package` configures a release build with the prefix
# /usr and runs cpack in it. Everything that goes into the package comes from the install rules, plus
# the two files every Debian package carries in /usr/share/doc/<package>: the copyright file and the
# compressed changelog. Those two are added while cpack stages the package (DebianStaging.cmake), so
# that `make install` leaves them out. The version has no Debian revision: the package is built from
# this tree itself (a native package), so its changelog is changelog.gz, not changelog.Debian.gz.

set(TROVIK_PACKAGE_MAINTAINER "Trovik Test maintainers <maintainers@users.noreply.c-seed-227ed8b2.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trovik-test)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TROVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test client for an SMS gateway's SOAP web service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The file is named after Debian's own rule: name_version_architecture.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")

set(CPACK_DEBIAN_PACKAGE_NAME trovik-test)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TROVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description, below the summary line; a line holding "." separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Trovik Test queries the balance of an SMS gateway account and sends test
messages through the gateway's SOAP web service, and shows the SOAP traffic
of both: every request and response as it went over the wire.
.
The package holds three programs: the window (trovik-test), the
command-line companion trovik-call, which calls any operation of the
gateway from a script, and trovik-gateway, a sandbox gateway that answers
like the real one for tests and CI machines.")
# The architecture is the one dpkg builds for, found by cpack itself (dpkg --print-architecture).
# The libraries the programs link come from dpkg-shlibdeps; libcurl is opened at run time instead
# (dlopen in soap/libcurl.cpp), which dpkg-shlibdeps cannot see, so it is named here. 7.85 is the
# oldest release that has every function the client looks up.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

configure_file("${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in"
               "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog" @ONLY)
# cpack hands CPACK_* variables on to the staging script.
set(CPACK_TROVIK_COPYRIGHT "${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright")
set(CPACK_TROVIK_CHANGELOG "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog")
set(CPACK_TROVIK_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/DebianStaging.cmake")

include(CPack)
