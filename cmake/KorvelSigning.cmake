# Authenticode signatures for the Windows build, made with osslsigncode
# (Debian package osslsigncode) when a code-signing certificate is given at
# configure time:
#
#   cmake --preset windows -DKORVEL_SIGN_PKCS12=/path/release.p12 \
#         -DKORVEL_SIGN_PASSWORD_FILE=/path/release.pass \
#         [-DKORVEL_SIGN_TIMESTAMP_URL=http://timestamp.example]
#
# korvel-agent.exe is signed right after it is linked, so the package takes
# the signed file, and the package is signed once wixl has written it.
# Without a certificate both stay unsigned. The password is read from its
# file by osslsigncode itself and never shows on a command line. A release
# should name an RFC 3161 timestamp server: a timestamped signature stays
# valid after the certificate expires, and a self-update to it is judged by
# the signature of the installed agent's publisher.

set(KORVEL_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the code-signing certificate and key (empty: unsigned)")
set(KORVEL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of KORVEL_SIGN_PKCS12")
set(KORVEL_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server for the signatures (optional)")

set(korvel_sign_args)
if(KORVEL_SIGN_PKCS12)
  if(NOT WIN32)
    message(STATUS "KORVEL_SIGN_PKCS12 is set, but only the Windows build is signed")
  else()
    find_program(OSSLSIGNCODE osslsigncode)
    if(NOT OSSLSIGNCODE)
      message(FATAL_ERROR "KORVEL_SIGN_PKCS12 is set but osslsigncode is not installed (apt-get install osslsigncode)")
    endif()
    if(NOT EXISTS "${KORVEL_SIGN_PKCS12}")
      message(FATAL_ERROR "KORVEL_SIGN_PKCS12: no file ${KORVEL_SIGN_PKCS12}")
    endif()
    if(NOT KORVEL_SIGN_PASSWORD_FILE OR NOT EXISTS "${KORVEL_SIGN_PASSWORD_FILE}")
      message(FATAL_ERROR "KORVEL_SIGN_PKCS12 needs KORVEL_SIGN_PASSWORD_FILE, the file holding its password")
    endif()
    set(korvel_sign_args sign -pkcs12 ${KORVEL_SIGN_PKCS12} -readpass ${KORVEL_SIGN_PASSWORD_FILE} -h sha256
                         -n "Korvel Agent")
    if(KORVEL_SIGN_TIMESTAMP_URL)
      list(APPEND korvel_sign_args -ts ${KORVEL_SIGN_TIMESTAMP_URL})
    endif()
    message(STATUS "Signing korvel-agent.exe and the package with ${KORVEL_SIGN_PKCS12}")
  endif()
endif()

# The commands that sign FILE in place (into a temporary file first, so a
# failed signing never leaves half a file under the real name).
function(korvel_sign_commands out file)
  set(${out} COMMAND ${OSSLSIGNCODE} ${korvel_sign_args} -in ${file} -out ${file}.signing
             COMMAND ${CMAKE_COMMAND} -E rename ${file}.signing ${file} PARENT_SCOPE)
endfunction()

# Signs TARGET's file each time it is linked; nothing without a certificate.
function(korvel_sign_target target)
  if(NOT korvel_sign_args)
    return()
  endif()
  korvel_sign_commands(commands $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD ${commands} COMMENT "Signing ${target}" VERBATIM)
endfunction()

# Signs OUTPUT, a file made by an add_custom_command(OUTPUT ...) of the same
# folder, once that command has made it; nothing without a certificate.
function(korvel_sign_output output)
  if(NOT korvel_sign_args)
    return()
  endif()
  korvel_sign_commands(commands ${output})
  add_custom_command(OUTPUT ${output} APPEND ${commands})
endfunction()
