#!/usr/bin/env python3
"""Checks that a built agent carries the hardening its build asks for.

    check_hardening.py elf BINARY [--fortify]   Linux: non-executable stack,
                                                full RELRO with immediate
                                                binding, PIE, stack protection
                                                and (--fortify) fortified calls
    check_hardening.py pe BINARY.exe            Windows: ASLR with high-entropy
                                                addresses, NX, stack protection,
                                                and only DLLs Windows ships

Prints what is missing and exits 1, or exits 0. Run by ctest, so a build
change that drops a flag fails the tests rather than shipping quietly.
"""

import re
import subprocess
import sys

# DLLs every supported Windows has; anything else would keep the agent from
# starting on a stock server.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll",
    "pdh.dll", "psapi.dll", "secur32.dll", "shlwapi.dll",
    "userenv.dll", "winhttp.dll", "ws2_32.dll",
}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_elf(binary, fortify):
    problems = []
    headers = run("readelf", "-lW", "-hW", binary)
    stack = re.search(r"GNU_STACK\s+(?:\S+\s+){5}(\S+)", headers)
    if stack is None or "E" in stack.group(1):
        problems.append("the stack is executable (want -z noexecstack)")
    if "GNU_RELRO" not in headers:
        problems.append("no RELRO segment (want -z relro)")
    if not re.search(r"Type:\s+DYN", headers):
        problems.append("not a position-independent executable")
    dynamic = run("readelf", "-dW", binary)
    if not re.search(r"\(FLAGS\).*BIND_NOW", dynamic) and not re.search(r"\(FLAGS_1\).*\bNOW\b", dynamic):
        problems.append("lazy binding (want -z now for full RELRO)")
    symbols = run("readelf", "-sW", "--dyn-syms", binary)
    if "__stack_chk_fail" not in symbols:
        problems.append("no stack protection (want -fstack-protector-strong)")
    if fortify and not re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", "")):
        problems.append("no fortified libc calls (want -D_FORTIFY_SOURCE=2 with optimisation)")
    return problems


def check_pe(binary):
    problems = []
    headers = run("x86_64-w64-mingw32-objdump", "-p", binary)
    characteristics = re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)((?:\n\s+[A-Z_]+\s*$)*)", headers, re.M)
    flags = characteristics.group(2) if characteristics else ""
    for flag, why in (("HIGH_ENTROPY_VA", "high-entropy ASLR"), ("DYNAMIC_BASE", "ASLR"), ("NX_COMPAT", "NX/DEP")):
        if flag not in flags:
            problems.append("no %s (%s)" % (why, flag))
    if "__stack_chk_fail" not in run("x86_64-w64-mingw32-objdump", "-t", binary):
        problems.append("no stack protection (want -fstack-protector-strong)")
    for dll in re.findall(r"DLL Name: (\S+)", headers):
        if dll.lower() not in SYSTEM_DLLS:
            problems.append("imports %s, which is not among the system DLLs the agent may use" % dll)
    return problems


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("elf", "pe"):
        sys.stderr.write(__doc__)
        return 2
    kind, binary = sys.argv[1], sys.argv[2]
    problems = check_elf(binary, "--fortify" in sys.argv[3:]) if kind == "elf" else check_pe(binary)
    for problem in problems:
        print("%s: %s" % (binary, problem))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
