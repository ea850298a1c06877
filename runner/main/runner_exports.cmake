# Writes the runner's dynamic list: every symbol the window module names in
# its dynamic symbol table, those it leaves to the runner and those it
# defines itself (a template's or inline function's copy, which binds to the
# runner's when the runner has one, so that such an object and its statics
# exist once). Run as: cmake -DNM=<nm> -DMODULE=<module> -DOUTPUT=<list> -P
execute_process(COMMAND "${NM}" -D -P "${MODULE}" OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Couldn't list the symbols of ${MODULE}.")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(text "{\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ @]+" name "${line}")
  if(name)
    string(APPEND text "  \"${name}\";\n")
  endif()
endforeach()
string(APPEND text "};\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
