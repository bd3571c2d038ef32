# CPack pre-build script: strips the debugging information from the static
# libraries of the staged packages, as Debian's -dev packages ship them
# (symbols stay for linking); it would make up most of the package.
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a")
foreach(archive IN LISTS archives)
  execute_process(COMMAND "${CPACK_TESSARO_STRIP}" --strip-debug "${archive}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip --strip-debug ${archive} failed")
  endif()
endforeach()
