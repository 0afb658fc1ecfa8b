"""Byte encodings the wire uses: base64url without padding, strict standard base64, compact JSON."""

import base64
import binascii
import ctypes
import ctypes.util
import json
import re

_B64URL = re.compile(r"[A-Za-z0-9_-]*")
_B64STD = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text: str) -> bytes:
    """Unpadded base64url; trailing "=" are dropped first; non-zero trailing bits are refused."""
    text = text.rstrip("=")
    if not _B64URL.fullmatch(text) or len(text) % 4 == 1:
        raise ValueError("not base64url")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64url(data) != text:
        raise ValueError("base64url with non-zero trailing bits")
    return data


def b64std(data: bytes) -> str:
    return base64.b64encode(data).decode()


def b64std_decode(text: str) -> bytes:
    """Standard base64 with canonical padding, nothing else."""
    if not _B64STD.fullmatch(text):
        raise ValueError("not standard base64")
    try:
        data = base64.b64decode(text, validate=True)
    except binascii.Error as e:
        raise ValueError("not standard base64") from e
    if b64std(data) != text:
        raise ValueError("standard base64 with non-zero trailing bits")
    return data


def _openssl_decode_block():
    try:
        decode = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3").EVP_DecodeBlock
    except (OSError, AttributeError):
        return None
    decode.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    decode.restype = ctypes.c_int
    return decode


_DECODE_BLOCK = _openssl_decode_block()


def b64std_decode_quick(text: str) -> bytes:
    """Standard base64 as fast as this machine decodes it, checked no more than a lenient decoder
    checks (OpenSSL's block decoder when it loads: several times Python's speed, which matters
    where every byte of a terminal's output is decoded twice). Raises ValueError for what cannot be
    decoded at all."""
    if _DECODE_BLOCK is None:
        try:
            return base64.b64decode(text, validate=True)
        except binascii.Error as e:
            raise ValueError("not base64") from e
    data = text.encode("ascii")
    if not data:
        return b""
    out = ctypes.create_string_buffer(len(data) // 4 * 3 + 3)
    size = _DECODE_BLOCK(out, data, len(data))
    if size < 0 or len(data) % 4:
        raise ValueError("not base64")
    # The block decoder counts padding as zero bytes.
    return out.raw[:size - (data[-2:].count(b"=") if size else 0)]


def compact(value) -> bytes:
    """Compact JSON with members in ascending key order."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def parse_json(data: bytes):
    """The JSON document in `data`, or raises ValueError (also for invalid UTF-8 and duplicate keys)."""
    def no_duplicates(pairs):
        obj = {}
        for key, value in pairs:
            if key in obj:
                raise ValueError(f"duplicate member {key!r}")
            obj[key] = value
        return obj
    try:
        return json.loads(data.decode("utf-8"), object_pairs_hook=no_duplicates)
    except UnicodeDecodeError as e:
        raise ValueError("not UTF-8") from e
