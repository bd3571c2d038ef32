# Renames the C++ identifier "concept" (a keyword since C++20, which
# protobuf 3.21 does not escape) to "concept_field" in generated files.
# Usage: cmake -DFILES="a;b" -P escape_cpp_keywords.cmake
foreach(file ${FILES})
  file(READ ${file} content)
  string(REGEX REPLACE "([^A-Za-z0-9_])concept([^A-Za-z0-9_])" "\\1concept_field\\2"
         content "${content}")
  file(WRITE ${file} "${content}")
endforeach()
