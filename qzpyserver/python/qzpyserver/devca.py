"""Development certificate authority for nodes of the Qz network.

A CA is an ML-DSA-87 key pair kept in a directory: ``ca.pub`` (2592-byte
public key) and ``ca.key`` (4896-byte expanded secret key, mode 0600). It
issues node certificates: MessagePack maps whose "data" names the node's
domain (one name or comma-separated patterns), carries "c", "_cv", "exp"
(expiry timestamp) and "algs" with the node's "ml-dsa-87" public key, and
whose "sign" is the CA's signature over the data bytes. Certificates are
built, parsed and verified by the node's native code, so ``verify`` runs
exactly the checks a peer makes.

Secret keys are written with mode 0600 and never printed.
"""

from __future__ import annotations

import hashlib
import os
import time
from dataclasses import dataclass
from pathlib import Path

from qzpyserver import _qzserver as _native

PUBLIC_KEY_LEN = 2592
SECRET_KEY_LEN = 4896
CA_PUB_FILE = "ca.pub"
CA_KEY_FILE = "ca.key"
DEFAULT_C = "qz-node"


class DevCaError(Exception):
    """A CA directory or key file is missing, malformed or would be overwritten."""


@dataclass(frozen=True)
class Identity:
    """What a node needs: its certificate, its expanded signing key, the CA key."""

    cert: bytes
    signing_key: bytes
    ca_pub: bytes

    def __iter__(self):
        return iter((self.cert, self.signing_key, self.ca_pub))

    def __repr__(self) -> str:  # never show the secret key
        return f"Identity(cert=<{len(self.cert)} bytes>, signing_key=<secret>, ca_pub=<{len(self.ca_pub)} bytes>)"


def _write_file(path: Path, data: bytes, *, secret: bool, force: bool) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0)
    if not force:
        flags |= os.O_EXCL
    try:
        fd = os.open(path, flags, 0o600 if secret else 0o644)
    except FileExistsError:
        raise DevCaError(f"{path} exists (use --force to replace it)") from None
    try:
        if secret:
            os.fchmod(fd, 0o600)  # an existing file keeps its mode otherwise
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def _read_exact(path: Path, length: int, what: str) -> bytes:
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        raise DevCaError(f"{path}: no such file") from None
    if len(data) != length:
        raise DevCaError(f"{path}: {what} must be {length} bytes, found {len(data)}")
    return data


def generate_keypair(seed: bytes | None = None) -> tuple[bytes, bytes]:
    """A fresh ML-DSA-87 key pair (public key, expanded secret key)."""
    return _native._mldsa87_generate(seed)


def init_ca(directory: str | os.PathLike, *, force: bool = False, seed: bytes | None = None) -> bytes:
    """Creates a CA in directory and returns its public key."""
    d = Path(directory)
    d.mkdir(mode=0o700, parents=True, exist_ok=True)
    pub, sk = generate_keypair(seed)
    _write_file(d / CA_KEY_FILE, sk, secret=True, force=force)
    _write_file(d / CA_PUB_FILE, pub, secret=False, force=force)
    return pub


def load_ca(directory: str | os.PathLike) -> tuple[bytes, bytes]:
    """(public key, expanded secret key) of the CA in directory."""
    d = Path(directory)
    return (
        _read_exact(d / CA_PUB_FILE, PUBLIC_KEY_LEN, "CA public key"),
        _read_exact(d / CA_KEY_FILE, SECRET_KEY_LEN, "CA secret key"),
    )


def load_ca_pub(path: str | os.PathLike) -> bytes:
    """The CA public key from a CA directory or from a ca.pub file."""
    p = Path(path)
    if p.is_dir():
        p = p / CA_PUB_FILE
    return _read_exact(p, PUBLIC_KEY_LEN, "CA public key")


def issue(
    ca_secret_key: bytes,
    domain: str,
    *,
    days: float | None = None,
    exp: int | None = None,
    node_key: tuple[bytes, bytes] | None = None,
    c: str = DEFAULT_C,
    cv: int = 1,
    now: int | None = None,
) -> tuple[bytes, bytes, bytes]:
    """Issues a certificate for domain; returns (cert, node public key, node secret key).

    The expiry is exp (Unix seconds) or now + days; a new node key pair is
    made unless node_key is given.
    """
    if exp is None:
        if days is None or days <= 0:
            raise ValueError("days must be positive")
        exp = int(now if now is not None else time.time()) + int(days * 86400)
    pub, sk = node_key if node_key is not None else generate_keypair()
    cert = _native._cert_issue(ca_secret_key, domain, pub, exp, c, cv)
    return cert, pub, sk


def issue_to_files(
    ca_dir: str | os.PathLike, domain: str, days: float, prefix: str | os.PathLike, *, force: bool = False
) -> tuple[Path, Path]:
    """Writes PREFIX.cert and PREFIX.key (mode 0600) for domain; returns their paths."""
    _, ca_sk = load_ca(ca_dir)
    cert, _, sk = issue(ca_sk, domain, days=days)
    cert_path, key_path = Path(f"{prefix}.cert"), Path(f"{prefix}.key")
    _write_file(key_path, sk, secret=True, force=force)
    _write_file(cert_path, cert, secret=False, force=force)
    return cert_path, key_path


def inspect(cert: bytes) -> dict:
    """The certificate's fields; ValueError("certificate rejected: <kind>") if it does not parse."""
    return _native._cert_parse(cert)


def verify(cert: bytes, ca_pub: bytes, name: str | None = None, now: int | None = None) -> str | None:
    """None when a peer would accept cert (for name, when given), else the error kind.

    The kinds are those of the handshake: "Malformed", "NotAMap",
    "TrailingBytes", "MissingOrBadField", "NameMismatch", "Expired",
    "InvalidCaKey", "InvalidSignature", "BadCaSignature", "AlgorithmMissing".
    """
    return _native._cert_verify(cert, ca_pub, name, int(now if now is not None else time.time()))


def fingerprint(public_key: bytes) -> str:
    """Short SHA3-256 fingerprint of a public key, for display."""
    return hashlib.sha3_256(public_key).hexdigest()[:32]


_test_ca: tuple[bytes, bytes] | None = None


def test_ca() -> tuple[bytes, bytes]:
    """A process-wide throwaway CA (public key, secret key), made on first use."""
    global _test_ca
    if _test_ca is None:
        _test_ca = generate_keypair()
    return _test_ca


def make_test_identity(
    domain: str, *, days: float = 1, ca: tuple[bytes, bytes] | None = None, c: str = DEFAULT_C
) -> Identity:
    """A node identity for tests and demos: (cert, signing key, CA public key).

    All identities made without ca share test_ca(), so they trust each other.
    """
    ca_pub, ca_sk = ca if ca is not None else test_ca()
    cert, _, sk = issue(ca_sk, domain, days=days, c=c)
    return Identity(cert, sk, ca_pub)
