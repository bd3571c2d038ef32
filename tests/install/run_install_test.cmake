# Driver of the install test (cmake -P). Installs BUILD_DIR into a scratch
# prefix under WORK_DIR, checks that the installed package files do not
# point back into the source or build tree, builds the outside project
# against the prefix alone and hands its programs to E2E_TEST, which runs
# them against the fake API. WORK_DIR is removed when the test ends, and
# at the start of the next run should a killed run leave it behind.
#
# The scratch directory has a fixed name so that ccache can reuse the
# outside project's objects from one run to the next.

foreach(var BUILD_DIR SOURCE_DIR OUTSIDE_SOURCE_DIR WORK_DIR GENERATOR E2E_TEST)
  if(NOT ${var})
    message(FATAL_ERROR "run_install_test.cmake: ${var} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(outside_build ${WORK_DIR}/outside-build)

# Removes the scratch directory and fails the test.
macro(fail message_text)
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "${message_text}")
endmacro()

# Runs a command, echoing its output; fails the test when it fails.
function(run step)
  string(TIMESTAMP started "%s")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  string(TIMESTAMP ended "%s")
  math(EXPR seconds "${ended} - ${started}")
  message(STATUS "${step}: ${seconds} s")
  if(NOT result EQUAL 0)
    fail("${step} failed (${result}): ${ARGN}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(install_args --install ${BUILD_DIR} --prefix ${prefix})
if(CONFIG)
  list(APPEND install_args --config ${CONFIG})
endif()
run("install" ${CMAKE_COMMAND} ${install_args})

# Installed package files may name nothing of the trees they came from.
file(GLOB_RECURSE package_files ${prefix}/*.cmake ${prefix}/*.pc)
if(NOT package_files)
  fail("no CMake package or pkg-config file was installed under ${prefix}")
endif()
foreach(file IN LISTS package_files)
  file(READ ${file} content)
  foreach(tree ${SOURCE_DIR} ${BUILD_DIR})
    string(FIND "${content}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("${file} refers to ${tree}")
    endif()
  endforeach()
endforeach()

# The scratch prefix is the only one named, and the package registries,
# which could name a tree of an earlier build, are not searched.
set(configure_args
    -S ${OUTSIDE_SOURCE_DIR} -B ${outside_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(CXX_COMPILER)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(CXX_COMPILER_LAUNCHER)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_COMPILER_LAUNCHER})
endif()
if(CXX_FLAGS)
  list(APPEND configure_args -DCMAKE_CXX_FLAGS=${CXX_FLAGS})
endif()
if(CONFIG)
  list(APPEND configure_args -DCMAKE_BUILD_TYPE=${CONFIG})
endif()
run("configure outside project" ${CMAKE_COMMAND} ${configure_args})

# find_package() must have taken the package from the scratch prefix, not
# from an install elsewhere on the machine.
file(STRINGS ${outside_build}/CMakeCache.txt package_dir REGEX "^tessaro_protocol_DIR:")
string(REGEX REPLACE "^[^=]*=" "" package_dir "${package_dir}")
string(FIND "${package_dir}" "${prefix}/" at)
if(NOT at EQUAL 0)
  fail("tessaro_protocol was found in '${package_dir}', not under ${prefix}")
endif()

run("build outside project" ${CMAKE_COMMAND} --build ${outside_build} -j 2)

run("run outside programs against the fake API" ${E2E_TEST}
    ${outside_build}/upper_echo ${outside_build}/upper_echo_pkgconfig)

file(REMOVE_RECURSE ${WORK_DIR})
