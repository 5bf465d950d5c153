"""The simulator's test certificate authority: a CA and server leaves made
with the openssl command line, for HTTPS listeners and TLS inside tunnels."""

from __future__ import annotations

import os
import re
import socket
import ssl
import subprocess
import threading


class TestCA:
    """A throw-away certificate authority made with the openssl command line.

    The folder holds ca.pem and ca.key (reused when they exist already, so a
    client can trust the CA once; scripts/make-test-ca.sh makes the same
    pair), leaf certificates per host name under hosts/, and bundle.pem: the
    system's roots followed by this CA, for clients that can be given only
    one trust file.
    """

    __test__ = False  # not a pytest test class despite its name

    SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

    def __init__(self, directory: str):
        self.directory = os.path.abspath(directory)
        self.cert_file = os.path.join(self.directory, "ca.pem")
        self.key_file = os.path.join(self.directory, "ca.key")
        self.bundle_file = os.path.join(self.directory, "bundle.pem")
        self._lock = threading.Lock()
        self._leaves: dict[str, tuple[str, str]] = {}
        os.makedirs(os.path.join(self.directory, "hosts"), mode=0o700, exist_ok=True)
        if not (os.path.exists(self.cert_file) and os.path.exists(self.key_file)):
            self._openssl(
                "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.key_file, "-out", self.cert_file, "-days", "30",
                "-subj", "/CN=Korvel Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            )
        self._write_bundle()

    @staticmethod
    def _openssl(*args: str) -> None:
        result = subprocess.run(["openssl", *args], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")

    def _write_bundle(self) -> None:
        with open(self.cert_file, "rb") as f:
            ours = f.read()
        # A bundle made earlier (by this class or scripts/make-test-ca.sh) may
        # be mounted over the system roots right now: leave it alone.
        if os.path.exists(self.bundle_file):
            with open(self.bundle_file, "rb") as f:
                if ours.strip() in f.read():
                    return
        roots = b""
        if os.path.exists(self.SYSTEM_ROOTS):
            with open(self.SYSTEM_ROOTS, "rb") as f:
                roots = f.read()
            if roots and not roots.endswith(b"\n"):
                roots += b"\n"
        with open(self.bundle_file, "wb") as f:
            f.write(roots + ours)

    def leaf(self, *names: str) -> tuple[str, str]:
        """(certificate file, key file) for a server certificate that covers
        the given host names and IP addresses; made once per set of names."""
        key = ",".join(names)
        with self._lock:
            if key in self._leaves:
                return self._leaves[key]
            stem = re.sub(r"[^A-Za-z0-9._-]", "_", key)[:100] or "leaf"
            cert = os.path.join(self.directory, "hosts", stem + ".pem")
            pkey = os.path.join(self.directory, "hosts", stem + ".key")
            # An address is named twice: as an IP entry for clients that follow
            # the standards, and as a DNS entry for WinHTTP under Wine, which
            # matches the server name against DNS entries only.
            sans = ",".join(f"IP:{n},DNS:{n}" if is_ip(n) else f"DNS:{n}" for n in names)
            self._openssl(
                "req", "-x509", "-CA", self.cert_file, "-CAkey", self.key_file,
                "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", pkey, "-out", cert, "-days", "30",
                "-subj", "/CN=" + names[0],
                "-addext", "subjectAltName=" + sans,
                "-addext", "basicConstraints=critical,CA:FALSE",
                "-addext", "keyUsage=critical,digitalSignature",
                "-addext", "extendedKeyUsage=serverAuth",
            )
            self._leaves[key] = (cert, pkey)
            return cert, pkey

    def server_context(self, *names: str) -> ssl.SSLContext:
        cert, pkey = self.leaf(*names)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, pkey)
        return context


def is_ip(name: str) -> bool:
    try:
        socket.inet_pton(socket.AF_INET6 if ":" in name else socket.AF_INET, name)
        return True
    except OSError:
        return False
