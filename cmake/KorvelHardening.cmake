# Hardened builds, the way distributions build their packages: the agent
# often runs as root or SYSTEM and parses what the network sends.
#
# Linux: fortified libc calls (_FORTIFY_SOURCE=2, which needs optimisation,
# so not in Debug), stack protection, control-flow protection on x86-64,
# full RELRO with immediate binding and a stack that is never executable.
# Position-independent executables (ASLR) are the compiler's default.
#
# Windows (mingw-w64): ASLR with high-entropy addresses and NX (DEP), stated
# rather than left to the linker's defaults, and stack protection, whose
# runtime (libssp) is linked in statically like the rest, so the .exe
# imports no DLL beyond those every Windows has.
#
# Applied to everything the build compiles and links, test programs
# included, so the tests run the code as it ships.

option(KORVEL_WARNINGS_AS_ERRORS "Fail the build on a compiler warning in the agent's own code (CI turns it on)" OFF)

if(WIN32)
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  add_compile_options(-fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
