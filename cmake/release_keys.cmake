# Release keys are checked when the build is configured, so that a mistyped key fails the
# build instead of making every release refused. A key is the strict standard base64 of
# an uncompressed P-256 point (65 bytes, 0x04 || X || Y) on the curve; the openssl command
# line (installed by scripts/setup) decides the curve question.
find_program(KORVEX_OPENSSL openssl)

# Fails the configure step unless every entry of the ';'-separated keys is such a key;
# setting names the setting in the message. Sets out to the entries, stripped, empty ones
# dropped, joined by ';'.
function(korvex_check_release_keys keys setting out)
  set(checked)
  set(work ${CMAKE_BINARY_DIR}/CMakeFiles/korvex-release-keys)
  foreach(key IN LISTS keys)
    string(STRIP "${key}" key)
    if(key STREQUAL "")
      continue()
    endif()
    set(bad "${setting}: \"${key}\" is not a P-256 public key. Each key is the standard base64 of the 65-byte uncompressed point (0x04 || X || Y) on the curve, as `korvex-release keygen` prints it")
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 88 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
      message(FATAL_ERROR "${bad} (not 88 characters of base64).")
    endif()
    if(NOT KORVEX_OPENSSL)
      message(FATAL_ERROR "${setting}: the openssl command is needed to check the keys (scripts/setup installs it).")
    endif()
    file(MAKE_DIRECTORY ${work})
    file(WRITE ${work}/key.b64 "${key}")
    execute_process(COMMAND ${KORVEX_OPENSSL} base64 -d -A -in ${work}/key.b64 -out ${work}/point.bin
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    set(hex "")
    if(rc EQUAL 0)
      file(READ ${work}/point.bin hex HEX)
    endif()
    string(LENGTH "${hex}" hexLength)
    if(NOT hexLength EQUAL 130 OR NOT hex MATCHES "^04")
      message(FATAL_ERROR "${bad} (does not decode to 65 bytes starting with 0x04).")
    endif()
    # The same bytes must encode back to the same text: no stray bits in the last character.
    execute_process(COMMAND ${KORVEX_OPENSSL} base64 -A -in ${work}/point.bin
                    OUTPUT_VARIABLE again OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT again STREQUAL key)
      message(FATAL_ERROR "${bad} (not in the standard form; it would read as ${again}).")
    endif()
    # A SubjectPublicKeyInfo around the point, which openssl then reads and checks.
    file(WRITE ${work}/spki.conf "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:${hex}\n[alg]\noid1=OID:id-ecPublicKey\noid2=OID:prime256v1\n")
    execute_process(COMMAND ${KORVEX_OPENSSL} asn1parse -genconf ${work}/spki.conf -out ${work}/spki.der -noout
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      execute_process(COMMAND ${KORVEX_OPENSSL} pkey -pubin -inform DER -in ${work}/spki.der -noout -pubcheck
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${bad} (the point is not on the curve).")
    endif()
    list(APPEND checked "${key}")
  endforeach()
  file(REMOVE_RECURSE ${work})
  string(JOIN ";" joined ${checked})
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# Says when checked keys (korvex_check_release_keys' out) are empty: one configure line that the
# build trusts no release key, or, with required set (the windows-release preset), a refusal.
function(korvex_report_release_keys keys required)
  if(NOT keys STREQUAL "")
    return()
  endif()
  if(required)
    message(FATAL_ERROR "KORVEX_RELEASE_PUBLIC_KEYS is empty: a release build must name the release keys its "
      "updater trusts (-DKORVEX_RELEASE_PUBLIC_KEYS=<key>[;<key>...], as `korvex-release keygen` prints them). "
      "Use the windows preset for a development build.")
  endif()
  message(STATUS "Release keys: none. This build trusts no release key: its updater installs releases without "
    "checking their signature (set KORVEX_RELEASE_PUBLIC_KEYS for a release build)")
endfunction()
