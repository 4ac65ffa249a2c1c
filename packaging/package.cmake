# `make install` and `make package`: the binary, the shipped configuration as the system-wide
# file, the systemd unit, and a Debian package of the three built with CPack.
include(GNUInstallDirs)

# Installed under /usr, the configuration goes to /etc (GNUInstallDirs' rule for /usr) and the
# unit to /lib/systemd/system, where Debian 12 keeps the units of its packages.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tollgard_default_unit_dir "/lib/systemd/system")
else()
  set(tollgard_default_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(TOLLGARD_SYSTEMD_UNIT_DIR "${tollgard_default_unit_dir}" CACHE PATH
  "Where make install puts tollgard.service")

set(TOLLGARD_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/tollgard")
set(TOLLGARD_CONFIG_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tollgard/config.yaml")
set(TOLLGARD_DOC_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/tollgard")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tollgard.service.in
  ${CMAKE_BINARY_DIR}/packaging/tollgard.service @ONLY)

install(TARGETS tollgard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/config/default.yaml
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tollgard RENAME config.yaml)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tollgard.service
  DESTINATION ${TOLLGARD_SYSTEMD_UNIT_DIR})

# Debian wants a copyright file and a compressed changelog beside the documentation.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tollgard)

# The package: tollgard_<version>_<arch>.deb. dpkg-shlibdeps (dpkg-dev) finds the runtime
# libraries' packages; adduser makes the service's user.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tollgard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tollgard developers <tollgard@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway for chat-completion traffic")
set(CPACK_PACKAGE_DESCRIPTION
  "tollgard stands between coding tools that speak the OpenAI chat-completions
protocol and the model servers they use. For every request it decides whether a
local model server can answer or a remote provider must, forwards the request,
falls back to the remote side when the local server fails, and picks the
provider and credentials per model and client key.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${CMAKE_CURRENT_LIST_DIR}/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/postinst
  ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
