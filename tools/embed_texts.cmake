# cmake -DOUTPUT=<source> -DHEADER=<include> -DNAMESPACE=<namespace> "-DTEXTS=<function>=<file>|..."
#       -P embed_texts.cmake
# Writes OUTPUT, a C++ source that defines, in NAMESPACE, one `std::string_view <function>()` per
# file returning the file's text as a raw string; HEADER declares them.
set(delimiter "lindevar_text")
string(REPLACE "|" ";" entries "${TEXTS}")
set(body "")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ ${path} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw-string terminator )${delimiter}\"")
  endif()
  string(APPEND body "std::string_view ${name}() { return R\"${delimiter}(${text})${delimiter}\"; }\n\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated at build time; edit the files it was made from.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "${body}"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
