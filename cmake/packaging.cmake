# Debian package of the relay: `make package` (cpack in the build tree) builds kestal-relay_*.deb
# with both programs, the systemd unit, its environment file, man pages and the operator guide.
include(GNUInstallDirs)

# Packaging uses the binaries already built; `make package` builds them first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(KESTAL_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(KESTAL_DOC_DIR share/doc/kestal-relay)

install(TARGETS kestal-relay RUNTIME DESTINATION bin COMPONENT relay)
if(TARGET kestal-agent)
  install(TARGETS kestal-agent RUNTIME DESTINATION bin COMPONENT relay)
endif()

# Unit and sysusers files belong to /usr/lib (the vendor location), whatever the prefix.
install(FILES ${KESTAL_PKG_DIR}/kestal-relay.service
  DESTINATION lib/systemd/system COMPONENT relay)
install(FILES ${KESTAL_PKG_DIR}/kestal-relay.sysusers
  DESTINATION lib/sysusers.d RENAME kestal-relay.conf COMPONENT relay)
install(FILES ${KESTAL_PKG_DIR}/kestal-relay.default
  DESTINATION /etc/default RENAME kestal-relay
  PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT relay)

# Man pages and the changelog are shipped compressed as Debian expects: gzip -9 without the
# name and time stamp, so that the package's bytes depend on the sources only. (Rewritten
# whenever the configuration is regenerated, which a change of the sources triggers.)
find_program(KESTAL_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
function(kestal_gzip src gz)
  execute_process(COMMAND ${KESTAL_GZIP} -9nc ${src} OUTPUT_FILE ${gz}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${src} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
endfunction()
foreach(page kestal-relay.1 kestal-agent.1)
  kestal_gzip(${KESTAL_PKG_DIR}/man/${page} ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.gz DESTINATION share/man/man1
    COMPONENT relay)
endforeach()
# A native package's changelog is changelog.gz; its top entry names the package's version.
kestal_gzip(${KESTAL_PKG_DIR}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${KESTAL_DOC_DIR}
  COMPONENT relay)
# The one lintian finding that is deliberate: the environment file is 0600.
install(FILES ${KESTAL_PKG_DIR}/lintian-overrides DESTINATION share/lintian/overrides
  RENAME kestal-relay COMPONENT relay)

install(FILES ${KESTAL_PKG_DIR}/copyright DESTINATION ${KESTAL_DOC_DIR} COMPONENT relay)
install(FILES ${CMAKE_SOURCE_DIR}/docs/operations.md DESTINATION ${KESTAL_DOC_DIR} COMPONENT relay)
install(FILES ${KESTAL_PKG_DIR}/nftables.conf DESTINATION ${KESTAL_DOC_DIR}/examples
  COMPONENT relay)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/deploy/ DESTINATION ${KESTAL_DOC_DIR}/examples/deploy
  COMPONENT relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestal-relay)
set(CPACK_PACKAGE_VERSION ${KESTAL_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kestal project")
set(CPACK_PACKAGE_CONTACT "Kestal operators <ops@kestal.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestal mesh relay server and agent check client")
set(CPACK_PACKAGE_DESCRIPTION
  "The relay forwards QUIC datagrams and streams between mesh agents that\ncannot reach each other directly, reports to the coordinator and serves\nhealth and Prometheus metrics.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};kestal;relay;/")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed from the libraries the binaries link, and nothing else.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${KESTAL_PKG_DIR}/postinst ${KESTAL_PKG_DIR}/prerm ${KESTAL_PKG_DIR}/postrm
  ${KESTAL_PKG_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# The install test packs the already-built tree, installs the package with dpkg and removes it
# again; it needs root and skips (status 77) without it.
add_test(NAME package_install
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/integration/package_install.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(package_install PROPERTIES LABELS "package" SKIP_RETURN_CODE 77
  TIMEOUT 300)
add_test(NAME unit_file_verify
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/integration/unit_file_verify.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(unit_file_verify PROPERTIES LABELS "package" SKIP_RETURN_CODE 77
  TIMEOUT 120)

# The packaged alert rules, checked and run against recorded timelines by promtool.
add_test(NAME prometheus_rules
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/integration/prometheus_rules.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(prometheus_rules PROPERTIES LABELS "package" TIMEOUT 120)

# lintian on the package: no errors and no warnings (the one deliberate finding is overridden
# in the package itself).
add_test(NAME package_lint
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/integration/package_lint.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(package_lint PROPERTIES LABELS "package" TIMEOUT 300)
# Both pack the same build tree; one at a time.
set_tests_properties(package_install package_lint PROPERTIES RESOURCE_LOCK kestal_cpack)
# The container image test packs the tree, builds the image from that package (Debian's archive
# must be reachable) and runs it with podman; it needs root and skips (status 77) where podman
# cannot run containers.
add_test(NAME container_image
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/integration/container_image.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(container_image PROPERTIES LABELS "package" SKIP_RETURN_CODE 77
  TIMEOUT 900)
set_tests_properties(container_image PROPERTIES RESOURCE_LOCK kestal_cpack)
