# Installation of everything besides the binary (which skarnfs/ installs
# itself) and the Debian package built from it with CPack:
#
#   cmake --install BUILD [--prefix /usr/local]
#   cpack --config BUILD/CPackConfig.cmake [-B OUTDIR]   -> skarnfs_<ver>_<arch>.deb
#
# Installed, relative to the prefix (/usr for the package):
#   bin/skarnfs, bin/skarn
#   share/man/man1/skarnfs.1.gz, share/man/man1/skarn.1.gz
#   share/bash-completion/completions/skarn   bash completion of skarn
#   share/doc/skarnfs/changelog.Debian.gz
#   share/doc/skarnfs/examples/...          the example skarn setups
#   share/skarnfs/lua/skarnfs.lua           Lua language server definitions
#   lib/systemd/user/skarnfs@.service       systemd user unit
#   lib/systemd/system/skarnfs@.service     systemd system unit
#   share/doc/skarnfs/nginx-skarnfs.conf    drop-in for nginx.service

include(GNUInstallDirs)

# The man page, compressed as Debian's tools expect it. -n keeps the name and
# time stamp out of the archive, so rebuilding gives the same bytes.
find_program(SKARNFS_GZIP gzip REQUIRED)
set(SKARNFS_MAN_SOURCE ${PROJECT_SOURCE_DIR}/doc/skarnfs.1)
set(SKARNFS_MAN_GZ ${PROJECT_BINARY_DIR}/doc/skarnfs.1.gz)
add_custom_command(
  OUTPUT ${SKARNFS_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${CMAKE_COMMAND} -E copy ${SKARNFS_MAN_SOURCE} ${PROJECT_BINARY_DIR}/doc/skarnfs.1
  COMMAND ${SKARNFS_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/skarnfs.1
  DEPENDS ${SKARNFS_MAN_SOURCE}
  COMMENT "Compressing the skarnfs(1) man page"
  VERBATIM)
add_custom_target(skarnfs_manpage ALL DEPENDS ${SKARNFS_MAN_GZ})

# The Debian changelog, compressed the same way.
set(SKARNFS_CHANGELOG_SOURCE ${PROJECT_SOURCE_DIR}/contrib/debian/changelog)
set(SKARNFS_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${SKARNFS_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${CMAKE_COMMAND} -E copy ${SKARNFS_CHANGELOG_SOURCE} ${PROJECT_BINARY_DIR}/doc/changelog.Debian
  COMMAND ${SKARNFS_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog.Debian
  DEPENDS ${SKARNFS_CHANGELOG_SOURCE}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(skarnfs_changelog ALL DEPENDS ${SKARNFS_CHANGELOG_GZ})
# The install rules below need both files: build them with the program, so
# that a build of the program alone (the run preset builds only the target
# skarnfs) can be installed too.
add_dependencies(skarnfs skarnfs_manpage skarnfs_changelog)

# skarn(1), the same way.
set(SKARN_MAN_SOURCE ${PROJECT_SOURCE_DIR}/doc/skarn.1)
set(SKARN_MAN_GZ ${PROJECT_BINARY_DIR}/doc/skarn.1.gz)
add_custom_command(
  OUTPUT ${SKARN_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${CMAKE_COMMAND} -E copy ${SKARN_MAN_SOURCE} ${PROJECT_BINARY_DIR}/doc/skarn.1
  COMMAND ${SKARNFS_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/skarn.1
  DEPENDS ${SKARN_MAN_SOURCE}
  COMMENT "Compressing the skarn(1) man page"
  VERBATIM)
add_custom_target(skarn_manpage ALL DEPENDS ${SKARN_MAN_GZ})
add_dependencies(skarn skarn_manpage)

install(FILES ${SKARNFS_MAN_GZ} ${SKARN_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for the completion of a command it loads on
# demand, for /usr and /usr/local alike.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/skarn
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${SKARNFS_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The examples with fixed modes, not those of the checkout they come from:
# 0644, and 0755 for a script that is copied as it is (a file beginning
# with "#!" that is not a template; a template sets its mode itself).
file(GLOB_RECURSE SKARNFS_EXAMPLE_FILES RELATIVE ${PROJECT_SOURCE_DIR}/examples
  CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*)
foreach(rel ${SKARNFS_EXAMPLE_FILES})
  set(src ${PROJECT_SOURCE_DIR}/examples/${rel})
  get_filename_component(dir ${rel} DIRECTORY)
  set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT rel MATCHES "\\.skt$")
    file(READ ${src} head LIMIT 2 HEX)
    if(head STREQUAL "2321")  # "#!"
      list(APPEND perms OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
    endif()
  endif()
  install(FILES ${src} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/${dir} PERMISSIONS ${perms})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/contrib/lua/skarnfs.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/skarnfs/lua)
# systemd looks for user units in PREFIX/lib/systemd/user for both /usr and
# /usr/local; this is not the multiarch libdir.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/user/skarnfs@.service
  DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/system/skarnfs@.service
  DESTINATION lib/systemd/system)
# Not installed where systemd would use it: a deployment copies it in.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/nginx-skarnfs.conf
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package ----
set(SKARNFS_DEB_MAINTAINER "skarnfs developers <skarnfs@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skarnfs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's own revision; contrib/debian/changelog names the version
# PROJECT_VERSION-RELEASE in its first entry.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT ${SKARNFS_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FUSE filesystem of files rendered from Lua templates")
set(CPACK_PACKAGE_DESCRIPTION
"skarnfs mounts, through FUSE 3, a read-only filesystem whose files are
produced on demand from one Lua script, the skarn file. The script declares
files that are copied from sources or rendered from templates with embedded
Lua (<% expression %> and <! code !> blocks), and sets options that the
templates read. Every open renders the file afresh, and Lua code written to
the file _skfs/eval changes the options while the filesystem stays mounted.
The skarn command checks, renders into a plain directory or previews the same
files without a mount, and sends eval code to a running one.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the umask of the build.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageDirModes.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SKARNFS_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps adds the libraries the binary links (libfuse3-3,
# libluajit-5.1-2, libc6, libstdc++6, ...); fusermount3 comes from fuse3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")

include(CPack)
