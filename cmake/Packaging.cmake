# Debian packages (cpack -G DEB; scripts/package builds them), one per install
# component of cmake/Install.cmake:
#   dev            libtessaro-protocol-dev    headers, static libraries,
#                                             CMake package, pkg-config file,
#                                             .proto files
#   tools          tessaro-tools              local API, client, example models
#   python_system  python3-tessaro-protocol   the Python front
# They are made from an already built tree: the target `packaged` builds
# what they hold and nothing more.

set(tessaro_packages dev:libtessaro-protocol-dev tools:tessaro-tools)
set(tessaro_packaged_targets ${tessaro_install_targets} ${tessaro_install_programs})
if(TARGET _tessaro_protocol)
  list(APPEND tessaro_packages python_system:python3-tessaro-protocol)
  list(APPEND tessaro_packaged_targets _tessaro_protocol tessaro_protocol_python)
  if(TARGET tessaro_grpc_python)
    list(APPEND tessaro_packaged_targets tessaro_grpc_python)
  endif()
endif()
set(tessaro_existing_targets "")
foreach(target IN LISTS tessaro_packaged_targets)
  if(TARGET ${target})
    list(APPEND tessaro_existing_targets ${target})
  endif()
endforeach()
add_custom_target(packaged DEPENDS ${tessaro_existing_targets})

set(TESSARO_PACKAGE_MAINTAINER "tessaro-protocol developers <tessaro-protocol@tessaro.invalid>"
    CACHE STRING "Maintainer named in the Debian packages")

# Every Debian package carries its copyright and a changelog in Debian's
# format under /usr/share/doc/<package>; the history itself is CHANGELOG.md.
string(TIMESTAMP tessaro_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(tessaro_package_doc ${PROJECT_BINARY_DIR}/packaging)
set(tessaro_cpack_components "")
foreach(entry IN LISTS tessaro_packages)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(APPEND tessaro_cpack_components ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})

  set(changelog ${tessaro_package_doc}/${package}/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${changelog} @ONLY)
  execute_process(COMMAND gzip -9nf ${changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaro-protocol)
set(CPACK_PACKAGE_VENDOR "tessaro-protocol developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSARO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_TESSARO_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/strip_static_libraries.cmake)
set(CPACK_COMPONENTS_ALL ${tessaro_cpack_components})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The libraries are static: users link what the headers and the libraries
# need, so the -dev packages of it are named by hand.
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libgrpc++-dev, libprotobuf-dev, prometheus-cpp-dev, libfmt-dev, libspdlog-dev, \
libavformat-dev, libavcodec-dev, libavutil-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Tessaro runner library: development files\n\
Headers, static libraries, the generated API code and its .proto files, a\n\
CMake package (find_package(tessaro_protocol)) and a pkg-config file\n\
(tessaro_protocol) for building runners of the Tessaro inference platform in\n\
C++.")

# ffmpeg decodes the videos that `tessaro annotate` and the models annotate,
# and draws what `tessaro render` renders, its labels in DejaVu Sans.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "ffmpeg, fonts-dejavu-core")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Tessaro runner library: local API, client and example models\n\
tessaro-local-api stands in for the Tessaro API on this machine, tessaro is\n\
its command-line client, and text-model and image-model are example runners\n\
that serve it.")

if(TARGET _tessaro_protocol)
  # The extension is built for one interpreter version; the model code imports
  # Debian's grpcio and protobuf.
  set(CPACK_DEBIAN_PYTHON_SYSTEM_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_SYSTEM_PACKAGE_SHLIBDEPS ON)
  string(REPLACE "." ";" python_version "${TESSARO_PYTHON_VERSION}")
  list(GET python_version 0 python_major)
  list(GET python_version 1 python_minor)
  math(EXPR python_next_minor "${python_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_SYSTEM_PACKAGE_DEPENDS
      "python3 (>= ${python_major}.${python_minor}), \
python3 (<< ${python_major}.${python_next_minor}), python3-grpcio, python3-protobuf")
  foreach(script postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python.${script}
                   ${tessaro_package_doc}/python_system/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_PYTHON_SYSTEM_PACKAGE_CONTROL_EXTRA
      ${tessaro_package_doc}/python_system/postinst ${tessaro_package_doc}/python_system/prerm)
  set(CPACK_COMPONENT_PYTHON_SYSTEM_DESCRIPTION
      "Tessaro runner library: Python front\n\
The tessaro_protocol package, through which Python model code derives from\n\
the C++ runner's BaseRunner, and the generated tessaro_grpc API modules.")
endif()

include(CPack)
