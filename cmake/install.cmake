# Install rules: the header, the library, its CMake package and pkg-config file, the executable,
# and what an administrator needs beside them (the README, the documents in docs/ it links to, and
# the sudoers drop-in). Every installed file finds the others relative to its own place, so a
# prefix can be moved or packaged as a whole, and nothing of the build tree ends up in it.
include(CMakePackageConfigHelpers)

# One version for all: the header's macros must say what the package and pkg-config files say.
file(STRINGS "${thornwall_SOURCE_DIR}/include/thornwall/thornwall.hpp" thornwall_header_version
     REGEX "^#define THORNWALL_VERSION \"")
string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" thornwall_header_version "${thornwall_header_version}")
if(NOT thornwall_header_version STREQUAL thornwall_VERSION)
  message(FATAL_ERROR "thornwall.hpp says version \"${thornwall_header_version}\", the project ${thornwall_VERSION}")
endif()

set(thornwall_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/thornwall")
set(thornwall_pkgconfig_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
# Not CMAKE_INSTALL_DOCDIR: a host that included GNUInstallDirs first has it set to its own name.
set(thornwall_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/thornwall")

# A shared build's executable finds the library next to it in the prefix, wherever that is.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH thornwall_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(thornwall_run PROPERTIES INSTALL_RPATH "$ORIGIN/${thornwall_bin_to_lib}")
endif()

install(TARGETS thornwall EXPORT thornwallTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
install(DIRECTORY "${thornwall_SOURCE_DIR}/include/thornwall"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")
install(TARGETS thornwall_run RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
install(FILES "${thornwall_SOURCE_DIR}/README.md" "${thornwall_SOURCE_DIR}/packaging/thornwall.sudoers"
  DESTINATION "${thornwall_doc_dir}" COMPONENT runtime)
# Beside the README, so that its links to docs/ hold in the installed copy too.
install(DIRECTORY "${thornwall_SOURCE_DIR}/docs/" DESTINATION "${thornwall_doc_dir}/docs"
  COMPONENT runtime FILES_MATCHING PATTERN "*.md")

install(EXPORT thornwallTargets NAMESPACE thornwall::
  DESTINATION "${thornwall_cmake_dir}" COMPONENT development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/thornwallConfig.cmake.in"
  "${thornwall_BINARY_DIR}/thornwallConfig.cmake"
  INSTALL_DESTINATION "${thornwall_cmake_dir}")
# Before 1.0 a minor release may break the interface, so only the same minor version matches.
if(thornwall_VERSION_MAJOR EQUAL 0)
  set(thornwall_compatibility SameMinorVersion)
else()
  set(thornwall_compatibility SameMajorVersion)
endif()
write_basic_package_version_file("${thornwall_BINARY_DIR}/thornwallConfigVersion.cmake"
  VERSION "${thornwall_VERSION}" COMPATIBILITY ${thornwall_compatibility})
install(FILES "${thornwall_BINARY_DIR}/thornwallConfig.cmake" "${thornwall_BINARY_DIR}/thornwallConfigVersion.cmake"
  DESTINATION "${thornwall_cmake_dir}" COMPONENT development)

# pkg-config: paths relative to the .pc file itself (${pcfiledir}), as the CMake package does it.
file(RELATIVE_PATH thornwall_pc_to_prefix "/prefix/${thornwall_pkgconfig_dir}" "/prefix")
string(REGEX REPLACE "/$" "" thornwall_pc_to_prefix "${thornwall_pc_to_prefix}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(thornwall_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(thornwall_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/thornwall.pc.in" "${thornwall_BINARY_DIR}/thornwall.pc" @ONLY)
install(FILES "${thornwall_BINARY_DIR}/thornwall.pc"
  DESTINATION "${thornwall_pkgconfig_dir}" COMPONENT development)

# The daemon, its client and what a host needs to run them: the default configuration, the
# systemd unit and the sudoers drop-in where Debian looks for them. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc for a system install; under any other
# prefix they stay inside it.
if(THORNWALL_BUILD_DAEMON)
  install(TARGETS thornwalld RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT daemon)
  install(FILES "${thornwall_SOURCE_DIR}/packaging/thornwall.toml"
    DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/thornwall" COMPONENT daemon)
  install(FILES "${thornwall_SOURCE_DIR}/packaging/thornwall.sudoers"
    DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/sudoers.d" RENAME thornwall
    PERMISSIONS OWNER_READ GROUP_READ COMPONENT daemon)
  install(FILES "${thornwall_SOURCE_DIR}/packaging/thornwalld.service" "${thornwall_SOURCE_DIR}/packaging/thornwalld-nftables.service"
    "${thornwall_SOURCE_DIR}/packaging/thornwalld-metrics.socket"
    DESTINATION "lib/systemd/system" COMPONENT daemon)
  # What Prometheus and Grafana take of the daemon's metrics (docs/metrics.md).
  install(FILES "${thornwall_SOURCE_DIR}/packaging/thornwall.rules.yml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/thornwall/prometheus" COMPONENT daemon)
  install(FILES "${thornwall_SOURCE_DIR}/packaging/thornwall-dashboard.json"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/thornwall/grafana" COMPONENT daemon)
  install(FILES "${thornwall_SOURCE_DIR}/packaging/thornwall.sysusers"
    DESTINATION "lib/sysusers.d" RENAME thornwall.conf COMPONENT daemon)
endif()
