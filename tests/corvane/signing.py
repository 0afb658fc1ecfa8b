"""Signatures the stand-in checks or makes: device-signed requests, its own access tokens (ES256)
and the digests its vault signing keys sign."""

import hashlib
import json
import re
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

from encoding import b64std_decode, b64url, b64url_decode

# ---- Device-signed requests -------------------------------------------------------------------

DEVICE_HEADERS = ("X-Tavlin-Device", "X-Tavlin-Time", "X-Tavlin-Signature")
TIME_WINDOW = 300
_P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
_DECIMAL = re.compile(r"0|[1-9][0-9]{0,19}")


def device_public_key(public_key_b64=None, public_key_pem=None) -> ec.EllipticCurvePublicKey:
    """A P-256 public key from the standard base64 of its 65-byte point or of its SPKI DER, or PEM."""
    if public_key_pem:
        key = serialization.load_pem_public_key(public_key_pem.encode())
    else:
        raw = b64std_decode(public_key_b64 or "")
        if len(raw) == 65 and raw[0] == 4:
            key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
        else:
            key = serialization.load_der_public_key(raw)
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        raise ValueError("a device key is a P-256 key")
    return key


def signed_text(method: str, target: str, device_id: str, time_text: str, body: bytes) -> str:
    return "\n".join(("tavlin-authenticator/v1", "desktop_request", method, target, device_id, time_text,
                      hashlib.sha256(body).hexdigest()))


def check_device_signature(headers, method, target, body, devices, now, seen):
    """(verdict, device id) of a request's device headers.

    Verdicts: "absent" (none of the three headers), "malformed", "unknown_device", "stale_time",
    "bad_signature", "replayed", "ok". `seen` is the set of signatures already accepted; an
    accepted one is added (as r and low s, so the other s of the same signature is a replay)."""
    found = {name: [v for k, v in headers if k.lower() == name.lower()] for name in DEVICE_HEADERS}
    if not any(found.values()):
        return "absent", None
    if any(len(values) != 1 for values in found.values()):
        return "malformed", (found[DEVICE_HEADERS[0]] or [None])[0]
    device_id, time_text, signature_text = (found[name][0] for name in DEVICE_HEADERS)
    if not device_id or not _DECIMAL.fullmatch(time_text):
        return "malformed", device_id
    try:
        signature = b64std_decode(signature_text)
        r, s = utils.decode_dss_signature(signature)
    except ValueError:
        return "malformed", device_id
    key = devices.get(device_id)
    if key is None:
        return "unknown_device", device_id
    if abs(now - int(time_text)) > TIME_WINDOW:
        return "stale_time", device_id
    text = signed_text(method, target, device_id, time_text, body)
    if "\r" in target or "\n" in target:
        return "malformed", device_id
    try:
        key.verify(signature, text.encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return "bad_signature", device_id
    mark = (device_id, r, min(s, _P256_ORDER - s))
    if mark in seen:
        return "replayed", device_id
    seen.add(mark)
    return "ok", device_id


# ---- Access tokens ------------------------------------------------------------------------------

class TokenSigner:
    """ES256 compact tokens over the stand-in's own P-256 key."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.public = self.key.public_key()
        # The signed parts of tokens whose signature held: a signature checked once holds for the
        # signer's life (its key never changes), so a token used call after call is not checked
        # again. A real server checks each call's token beside the others; this process checks
        # them one at a time, and a check each time made a lookup wait for its neighbours'.
        self.verified = set()
        self.verified_lock = threading.Lock()

    def issue(self, claims: dict) -> str:
        header = {"alg": "ES256", "kid": "corvane-test", "typ": "at+jwt"}
        parts = [b64url(json.dumps(part, separators=(",", ":")).encode()) for part in (header, claims)]
        der = self.key.sign(".".join(parts).encode(), ec.ECDSA(hashes.SHA256()))
        r, s = utils.decode_dss_signature(der)
        return ".".join(parts + [b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))])

    def claims(self, token: str):
        """The claims of a token this signer made, or None."""
        parts = token.split(".")
        if len(parts) != 3:
            return None
        try:
            with self.verified_lock:
                known = token in self.verified
            if not known:
                raw = b64url_decode(parts[2])
                if len(raw) != 64:
                    return None
                der = utils.encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
                self.public.verify(der, f"{parts[0]}.{parts[1]}".encode(), ec.ECDSA(hashes.SHA256()))
                with self.verified_lock:
                    self.verified.add(token)
            claims = json.loads(b64url_decode(parts[1]))
        except (ValueError, InvalidSignature):
            return None
        return claims if isinstance(claims, dict) else None


# ---- Vault signing keys --------------------------------------------------------------------------

ALGORITHMS = {
    # name: (key kind, hash, digest length)
    "ECDSA_SHA_256": ("p256", hashes.SHA256, 32),
    "ECDSA_SHA_384": ("p384", hashes.SHA384, 48),
    "RSASSA_PKCS1_V1_5_SHA_256": ("rsa", hashes.SHA256, 32),
    "RSASSA_PSS_SHA_256": ("rsa", hashes.SHA256, 32),
    "RSASSA_PKCS1_V1_5_SHA_512": ("rsa", hashes.SHA512, 64),
    "RSASSA_PSS_SHA_512": ("rsa", hashes.SHA512, 64),
}


def make_signing_key(kind: str, rsa_bits: int = 2048):
    if kind == "p256":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "p384":
        return ec.generate_private_key(ec.SECP384R1())
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=rsa_bits)
    raise ValueError("key is one of p256, p384, rsa")


def load_signing_key(pem: str):
    """(key, kind) of a private key in PEM (PKCS#8, SEC1 or PKCS#1): a P-256, P-384 or RSA key."""
    try:
        key = serialization.load_pem_private_key(pem.encode(), password=None)
    except (ValueError, TypeError) as e:
        raise ValueError(f"key_pem is no unencrypted private key: {e}") from None
    if isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name in ("secp256r1", "secp384r1"):
        return key, "p256" if key.curve.name == "secp256r1" else "p384"
    if isinstance(key, rsa.RSAPrivateKey):
        return key, "rsa"
    raise ValueError("key_pem is a P-256, P-384 or RSA key")


def public_openssh(key) -> str:
    """The key's public half as an OpenSSH line without comment ("ecdsa-sha2-nistp256 AAAA...")."""
    return key.public_key().public_bytes(serialization.Encoding.OpenSSH,
                                         serialization.PublicFormat.OpenSSH).decode()


def public_pem(key) -> str:
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def sign_digest(key, key_kind: str, algorithm: str, digest: bytes) -> bytes:
    """The signature of a prehashed digest: DER for ECDSA, raw bytes for RSA (PSS salt = digest length).
    Raises ValueError naming what does not fit."""
    if algorithm not in ALGORITHMS:
        raise ValueError(f"algorithm_not_allowed: the algorithm is one of {', '.join(ALGORITHMS)}")
    kind, hash_type, length = ALGORITHMS[algorithm]
    if kind != key_kind:
        raise ValueError(f"algorithm_not_allowed: this key does not sign {algorithm}")
    if len(digest) != length:
        raise ValueError(f"digest_invalid: {algorithm} signs a {length}-byte digest")
    prehashed = utils.Prehashed(hash_type())
    if kind in ("p256", "p384"):
        return key.sign(digest, ec.ECDSA(prehashed))
    if "PSS" in algorithm:
        return key.sign(digest, padding.PSS(mgf=padding.MGF1(hash_type()), salt_length=length), prehashed)
    return key.sign(digest, padding.PKCS1v15(), prehashed)
