"""The wire and file formats the agent must produce, as the tests build and
read them: Go-style compact JSON, the state file, PNG chunks and the QR
code of the pairing image."""

from __future__ import annotations

import json
import shutil
import struct
import subprocess
import zlib
from pathlib import Path
from typing import Any

import pytest


def go_json(value: Any) -> str:
    """Compact JSON the way the agent must write it: no blanks, <, > and &
    escaped, shortest round-trip numbers, integral numbers without a point."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _go_float(value)
    if isinstance(value, str):
        return go_string(value)
    if isinstance(value, list):
        return "[" + ",".join(go_json(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(go_string(k) + ":" + go_json(v) for k, v in value.items()) + "}"
    raise TypeError(type(value))


def _go_float(x: float) -> str:
    if x == int(x) and abs(x) < 1e21:
        return str(int(x))
    text = repr(x)
    if abs(x) < 1e-6 or abs(x) >= 1e21:
        mantissa, _, exponent = text.partition("e")
        return f"{mantissa}e{'-' if exponent.startswith('-') else '+'}{int(exponent.lstrip('+-'))}"
    if "e" in text:
        from decimal import Decimal

        text = format(Decimal(text), "f")
    return text


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t",
            "<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def go_string(text: str) -> str:
    out = ['"']
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def state_file_bytes(agent_id: str, token: str, api_url: str) -> bytes:
    return ("{\n"
            f'  "agentId": {go_string(agent_id)},\n'
            f'  "deviceToken": {go_string(token)},\n'
            f'  "apiUrl": {go_string(api_url)}\n'
            "}\n").encode()


def ordered_json(data: bytes) -> Any:
    """Decodes JSON keeping key order and rejecting duplicate keys."""
    def pairs_hook(pairs: list[tuple[str, Any]]) -> dict:
        keys = [k for k, _ in pairs]
        assert len(keys) == len(set(keys)), f"duplicate keys in {keys}"
        return dict(pairs)

    return json.loads(data.decode("utf-8"), object_pairs_hook=pairs_hook)


def png_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    chunks, pos = [], 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind!r} chunk"
        chunks.append((kind, body))
        pos += 12 + length
    return chunks


def decode_qr(path: Path) -> str:
    """The text of the QR code in the image. zbarimg reads it; scripts/setup.sh
    installs it (zbar-tools), and a run without it fails rather than leave
    the code unread."""
    zbarimg = shutil.which("zbarimg")
    if zbarimg is None:
        pytest.fail("zbarimg is missing: install zbar-tools (scripts/setup.sh does) to read the QR code")
    result = subprocess.run([zbarimg, "--raw", "-q", str(path)], capture_output=True, timeout=30)
    assert result.returncode == 0, f"zbarimg found no QR code in {path}"
    return result.stdout.decode().rstrip("\n")

