"""Byte encodings the wire uses: base64url without padding, strict standard base64, compact JSON."""

import base64
import binascii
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
