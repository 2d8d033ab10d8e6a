"""Node identities from the files of the development CA.

An identity is PREFIX.cert (the node certificate), PREFIX.key (its
expanded signing key, 4896 bytes) and the CA's public key (a CA directory
or a ca.pub file), as ``python -m qzpyserver ca issue`` writes them. The
certificate is checked against the CA when it is loaded, so a wrong pair
fails here rather than in a peer's handshake. The signing key is never
shown.
"""

from __future__ import annotations

import os
from pathlib import Path

from qzpyserver import devca

__all__ = ["load_identity", "identity_domain"]


def load_identity(prefix: str | os.PathLike, ca: str | os.PathLike) -> devca.Identity:
    """The identity in PREFIX.cert and PREFIX.key, trusting the CA at ca.

    Raises devca.DevCaError when a file is missing or malformed, or when
    the CA does not accept the certificate (expired, another CA's).
    """
    cert_path, key_path = Path(f"{prefix}.cert"), Path(f"{prefix}.key")
    try:
        cert = cert_path.read_bytes()
        key = key_path.read_bytes()
    except FileNotFoundError as e:
        raise devca.DevCaError(f"{e.filename}: no such file") from None
    if len(key) != devca.SECRET_KEY_LEN:
        raise devca.DevCaError(f"{key_path}: signing key must be {devca.SECRET_KEY_LEN} bytes, found {len(key)}")
    ca_pub = devca.load_ca_pub(ca)
    err = devca.verify(cert, ca_pub)
    if err is not None:
        raise devca.DevCaError(f"{cert_path}: rejected by the CA at {ca}: {err}")
    return devca.Identity(cert, key, ca_pub)


def identity_domain(identity: devca.Identity) -> str:
    """The domain named in the identity's certificate."""
    return devca.inspect(identity.cert)["domain"]
