# Writes OUTPUT, a C++ source holding the JSON files MANIFESTS and CAPABILITY as raw strings.
set(delimiter "lindevar_acl")
set(body "")
foreach(pair "manifests_json;${MANIFESTS}" "main_capability_json;${CAPABILITY}")
  list(GET pair 0 name)
  list(GET pair 1 path)
  file(READ ${path} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw-string terminator )${delimiter}\"")
  endif()
  string(APPEND body "std::string_view ${name}() { return R\"${delimiter}(${text})${delimiter}\"; }\n\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated at build time from config/access/; edit the JSON files there.\n"
  "#include \"shell/access/embedded_access_data.hpp\"\n\n"
  "namespace lindevar::shell::access_data {\n\n"
  "${body}"
  "}  // namespace lindevar::shell::access_data\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
