# Installation, in components that the Debian packages (cmake/Packaging.cmake)
# follow:
#   dev     headers, static libraries, generated API code, .proto files, a
#           CMake package (find_package(tessaro_protocol CONFIG)) and a
#           pkg-config file
#   tools   the local API, its command-line client and the example models
#   python  the Python front, in the interpreter's site-packages under the
#           prefix; python_system, the same in the system's package directory
#           for the Debian package (both in src/python/CMakeLists.txt)
#
# Included after the libraries exist; their public include directories are
# already split into build-tree and installed ($<INSTALL_INTERFACE:include>)
# forms where they are defined.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The project's version, for find_package(tessaro_protocol <version>) and the
# pkg-config file.
set(TESSARO_PACKAGE_VERSION ${PROJECT_VERSION})

set(TESSARO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessaro_protocol)
set(TESSARO_INSTALL_PROTODIR ${CMAKE_INSTALL_DATADIR}/tessaro_protocol/proto)

# Installed libraries as "<target>:<export name>", dependents before their
# dependencies: the pkg-config file lists them in this order, which is the
# order a static link needs. Components left out of the build are skipped.
set(tessaro_install_libraries
    tessaro_auto_annotation:auto_annotation
    tessaro_service:service
    tessaro_runner:runner
    tessaro_sdk:sdk
    tessaro_utils:utils
    tessaro_grpc:grpc
    tessaro_common:common)

set(tessaro_install_targets "")
set(tessaro_pc_libs "")
foreach(entry IN LISTS tessaro_install_libraries)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 export_name)
  if(NOT TARGET ${target})
    continue()
  endif()
  list(APPEND tessaro_install_targets ${target})
  string(APPEND tessaro_pc_libs " -l${target}")
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  # In-tree users (add_subdirectory) can spell the targets as installed
  # users do.
  if(NOT TARGET tessaro_protocol::${export_name})
    add_library(tessaro_protocol::${export_name} ALIAS ${target})
  endif()

endforeach()

install(TARGETS ${tessaro_install_targets}
        EXPORT tessaro_protocolTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tessaro_protocol
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.h")

# The generated API headers sit next to the generated sources of
# tessaro_grpc; public headers include them as "tessaro_grpc/<name>.pb.h".
get_target_property(tessaro_grpc_sources tessaro_grpc SOURCES)
set(tessaro_grpc_headers "")
foreach(source IN LISTS tessaro_grpc_sources)
  if(source MATCHES "\\.pb\\.cc$")
    string(REGEX REPLACE "\\.cc$" ".h" header "${source}")
    list(APPEND tessaro_grpc_headers "${header}")
  endif()
endforeach()
install(FILES ${tessaro_grpc_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessaro_grpc
        COMPONENT dev)

# The API contract, laid out as protoc imports it ("tessaro_grpc/...").
install(DIRECTORY ${PROJECT_SOURCE_DIR}/proto/tessaro_grpc
        DESTINATION ${TESSARO_INSTALL_PROTODIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.proto")

install(EXPORT tessaro_protocolTargets
        NAMESPACE tessaro_protocol::
        DESTINATION ${TESSARO_INSTALL_CMAKEDIR} COMPONENT dev)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tessaro_protocolConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tessaro_protocolConfig.cmake
  INSTALL_DESTINATION ${TESSARO_INSTALL_CMAKEDIR}
  PATH_VARS TESSARO_INSTALL_PROTODIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/tessaro_protocolConfigVersion.cmake
  VERSION ${TESSARO_PACKAGE_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tessaro_protocolConfig.cmake
              ${PROJECT_BINARY_DIR}/tessaro_protocolConfigVersion.cmake
        DESTINATION ${TESSARO_INSTALL_CMAKEDIR} COMPONENT dev)

# The pkg-config file finds the prefix from its own location, so that
# `cmake --install <build> --prefix <elsewhere>` yields a working file.
file(RELATIVE_PATH TESSARO_PC_PREFIX_FROM_PCFILEDIR
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TESSARO_PC_PREFIX_FROM_PCFILEDIR
       "${TESSARO_PC_PREFIX_FROM_PCFILEDIR}")
string(STRIP "${tessaro_pc_libs}" TESSARO_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessaro_protocol.pc.in
               ${PROJECT_BINARY_DIR}/tessaro_protocol.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessaro_protocol.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The programs.
set(tessaro_install_programs tessaro tessaro-local-api text-model image-model)
foreach(program IN LISTS tessaro_install_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
