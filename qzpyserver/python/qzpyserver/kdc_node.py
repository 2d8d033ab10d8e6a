"""A KDC node for development networks: answers getKeys from a key file.

The request is ``qz://{kdc}/api/sys/server/keys`` on route "api" with
method "get"; its payload is an STP (or DMP) container holding an array
whose items are domain strings or [keyType, id] pairs. The answer is Code
200 with an STP container holding an array of [[keyType, id], domain, key]
(key: 32 bytes), in the order asked.

- By domain: any authenticated node gets the domain's key.
- By id: a node gets only keys of its own verified domain, and layer keys
  (keyType 252 and 253), which every node needs to reach a layer node.
- Unknown or refused items are left out of the answer.
- A request from no verified domain is answered with Code 403; a payload
  of another shape, or of more than 4096 items, with Code 400.

The key file is JSON, mode 0600 (a wider mode is refused)::

    {"keys": [{"domain": "a~devnet", "kt": 1, "id": 17, "key": "<64 hex>"}, ...]}

Keys never appear in logs or error texts: the node logs one line per
request with the asker and the key ids only.
"""

from __future__ import annotations

import json
import os
import secrets
import stat
import sys
from dataclasses import dataclass, field
from typing import Any, Iterable, Optional, Union

from qzpyserver.app import App, AppRequest
from qzpyserver.objects import DMP, STP, Response, WireError

__all__ = ["KeyFileError", "KdcKey", "KeyTable", "LAYER_KEY_TYPES", "MAX_ITEMS", "KEYS_ENV", "new_key",
           "write_keys", "read_keys", "parse_items", "kdc_app", "from_env"]

LAYER_KEY_TYPES = frozenset({252, 253})
MAX_ITEMS = 4096
MAX_ID = (1 << 56) - 1
KEYS_ENV = "QZ_KDC_KEYS"
KEYS_PATH = "/api/sys/server/keys"


class KeyFileError(ValueError):
    """A key file that cannot be read or is malformed (never quotes a key)."""


@dataclass(frozen=True)
class KdcKey:
    domain: str
    key_type: int
    id: int
    key: bytes = field(repr=False)

    @property
    def key_id(self) -> tuple[int, int]:
        return (self.key_type, self.id)

    def entry(self) -> list:
        return [[self.key_type, self.id], self.domain, self.key]


def new_key(domain: str, key_type: int, key_id: Optional[int] = None) -> KdcKey:
    """A fresh random key for domain (a random id unless given)."""
    if key_id is None:
        key_id = secrets.randbelow(MAX_ID) + 1
    return KdcKey(domain, key_type, key_id, secrets.token_bytes(32))


def write_keys(path: Union[str, os.PathLike], keys: Iterable[KdcKey]) -> None:
    """Writes the key file with mode 0600 (created so from the start)."""
    doc = {"keys": [{"domain": k.domain, "kt": k.key_type, "id": k.id, "key": k.key.hex()} for k in keys]}
    tmp = f"{os.fspath(path)}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    os.replace(tmp, path)


def _is_uint(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def read_keys(path: Union[str, os.PathLike]) -> list[KdcKey]:
    """The keys of a key file; KeyFileError names the entry, never its key."""
    path = os.fspath(path)
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as e:
        raise KeyFileError(f"{path}: {e.strerror or e}") from None
    with os.fdopen(fd, "rb") as f:
        if stat.S_IMODE(os.fstat(f.fileno()).st_mode) & 0o077:
            raise KeyFileError(f"{path}: readable by others (mode must be 0600)")
        try:
            doc = json.loads(f.read())
        except (ValueError, UnicodeDecodeError):
            raise KeyFileError(f"{path}: not JSON") from None
    entries = doc.get("keys") if isinstance(doc, dict) else None
    if not isinstance(entries, list):
        raise KeyFileError(f"{path}: expected {{\"keys\": [...]}}")
    out = []
    for i, e in enumerate(entries):
        ok = (isinstance(e, dict) and isinstance(e.get("domain"), str) and e["domain"]
              and _is_uint(e.get("kt")) and e["kt"] <= 255 and _is_uint(e.get("id")) and e["id"] <= MAX_ID
              and isinstance(e.get("key"), str))
        key = None
        if ok:
            try:
                key = bytes.fromhex(e["key"])
            except ValueError:
                key = None
        if not ok or key is None or len(key) != 32:
            raise KeyFileError(f"{path}: entry {i}: expected domain, kt 0..255, id below 2^56 and a 32-byte hex key")
        out.append(KdcKey(e["domain"], e["kt"], e["id"], key))
    return out


class KeyTable:
    """Keys by id and by domain (the first key listed for a domain is its key)."""

    def __init__(self, keys: Iterable[KdcKey]) -> None:
        self.by_id: dict[tuple[int, int], KdcKey] = {}
        self.by_domain: dict[str, KdcKey] = {}
        for k in keys:
            self.by_id[k.key_id] = k
            self.by_domain.setdefault(k.domain, k)

    def answer(self, items: list[Union[str, tuple[int, int]]], asker: str) -> tuple[list[KdcKey], list[str]]:
        """The keys the asker gets, in the order asked, and a note per item
        for the log (key ids only)."""
        found, notes = [], []
        for item in items:
            if isinstance(item, str):
                k = self.by_domain.get(item)
                notes.append(f"{item}: {'found' if k else 'unknown'}")
            else:
                k = self.by_id.get(item)
                if k is not None and k.domain != asker and k.key_type not in LAYER_KEY_TYPES:
                    notes.append(f"{list(item)}: refused (another domain's)")
                    k = None
                else:
                    notes.append(f"{list(item)}: {'found' if k else 'unknown'}")
            if k is not None:
                found.append(k)
        return found, notes


def parse_items(req: AppRequest) -> Union[list[Union[str, tuple[int, int]]], str]:
    """The items a getKeys request asks for, or why it is malformed."""
    if req.payload is None:
        return "no payload: expected an STP container holding an array"
    try:
        obj = req.payload_object()
    except WireError:
        return "the payload is no container"
    if not isinstance(obj, (STP, DMP)) or not isinstance(obj.value, list):
        return "expected an STP container holding an array"
    if len(obj.value) > MAX_ITEMS:
        return f"more than {MAX_ITEMS} items"
    items: list[Union[str, tuple[int, int]]] = []
    for i, v in enumerate(obj.value):
        if isinstance(v, str) and v:
            items.append(v)
        elif (isinstance(v, list) and len(v) == 2 and _is_uint(v[0]) and v[0] <= 255
              and _is_uint(v[1]) and v[1] <= MAX_ID):
            items.append((v[0], v[1]))
        else:
            return f"item {i}: expected a domain or [keyType 0..255, id below 2^56]"
    return items


def kdc_app(keys: Union[KeyTable, Iterable[KdcKey]], log: Any = None) -> App:
    """An App answering getKeys from the keys; ``log`` gets one line per
    request (default: standard output)."""
    table = keys if isinstance(keys, KeyTable) else KeyTable(keys)
    app = App()

    def note(text: str) -> None:
        print(text, file=log or sys.stdout, flush=True)

    @app.get(KEYS_PATH, route="api")
    async def get_keys(req: AppRequest) -> Response:
        asker = req.peer_domain
        if not asker:
            return Response(403, payload=STP({"message": "keys are only for nodes with a verified domain"}))
        items = parse_items(req)
        if isinstance(items, str):
            note(f"kdc: getKeys from {asker}: bad request: {items}")
            return Response(400, payload=STP({"message": items}))
        found, notes = table.answer(items, asker)
        note(f"kdc: getKeys from {asker}: " + ("; ".join(notes) or "nothing asked"))
        return Response(200, payload=STP([k.entry() for k in found]))

    return app


def from_env() -> App:
    """The KDC node of the key file named by QZ_KDC_KEYS (for ``serve``)."""
    path = os.environ.get(KEYS_ENV)
    if not path:
        raise SystemExit(f"error: set {KEYS_ENV} to the key file")
    try:
        return kdc_app(read_keys(path))
    except KeyFileError as e:
        raise SystemExit(f"error: {e}") from None
