# Copies catalog.json into the installed tree and writes catalog.json.sig
# beside it: the given release signature, or one made with the test key.
file(MAKE_DIRECTORY "${DESTINATION}")
file(COPY_FILE "${SOURCE}" "${DESTINATION}/catalog.json")
if(SIGNATURE)
  file(WRITE "${DESTINATION}/catalog.json.sig" "${SIGNATURE}\n")
  return()
endif()
set(raw "${DESTINATION}/catalog.json.sig.bin")
execute_process(COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${KEY}" -in "${DESTINATION}/catalog.json"
                        -out "${raw}"
                RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  message(FATAL_ERROR "openssl couldn't sign the catalogue with ${KEY}")
endif()
execute_process(COMMAND "${OPENSSL}" base64 -A -in "${raw}" OUTPUT_VARIABLE text RESULT_VARIABLE encoded)
file(REMOVE "${raw}")
if(NOT encoded EQUAL 0)
  message(FATAL_ERROR "openssl couldn't encode the catalogue's signature")
endif()
string(STRIP "${text}" text)
file(WRITE "${DESTINATION}/catalog.json.sig" "${text}\n")
