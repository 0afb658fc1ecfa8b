"""Sealed answers: X25519 with a fresh ephemeral key, HKDF-SHA256 (salt = epk || client key,
info "tavlin-rotation-seal/v1"), AES-256-GCM over the associated-data text."""

import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from encoding import b64url, b64url_decode

ALG = "X25519-HKDF-SHA256-A256GCM"
INFO = b"tavlin-rotation-seal/v1"

_RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def _key(shared: bytes, epk: bytes, client_public: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=epk + client_public, info=INFO).derive(shared)


def client_key(text: str) -> bytes:
    """The 32-byte X25519 public key a request carries as base64url; ValueError otherwise."""
    data = b64url_decode(text)
    if len(data) != 32:
        raise ValueError("an X25519 public key is 32 bytes")
    return data


def seal(client_public: bytes, plaintext: bytes, aad: str) -> dict:
    ephemeral = X25519PrivateKey.generate()
    epk = ephemeral.public_key().public_bytes(**_RAW)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(client_public))  # ValueError on a low-order key
    nonce = os.urandom(12)
    ct = AESGCM(_key(shared, epk, client_public)).encrypt(nonce, plaintext, aad.encode())
    return {"v": 1, "alg": ALG, "aad": aad, "epk": b64url(epk), "nonce": b64url(nonce), "ct": b64url(ct)}

