"""A DNS node of the Qz network: answers getIp from a zone file.

The request is ``qz://{dns domain}/getIp?d={name}`` on route "api" with
method "get"; its payload is an STP container holding the name as a
MessagePack string. A known name is answered with Code 200 and an STP
container holding {"ip": str, "port": int, "ttl": int}; an unknown name
with Code 404; a request whose name is missing, is not a string, or
differs between the query and the payload with Code 400.

The zone is TOML (or JSON when the file name ends in ".json") mapping each
name to "ip:port" ("[v6]:port" for IPv6) or to a table with "addr" and an
optional "ttl" in seconds (default 60)::

    "a~devnet" = "127.0.0.1:7001"
    "b~devnet" = { addr = "[::1]:7002", ttl = 5 }

The file is read again when it changes, so names can be added to a running
node. ``python -m qzpyserver serve qzpyserver.dns_node:from_env`` serves the
zone named by the environment variable QZ_DNS_ZONE.
"""

from __future__ import annotations

import json
import os
import threading
import tomllib
from dataclasses import dataclass
from typing import Any, Mapping, Optional, Union

from qzpyserver.app import App, AppRequest
from qzpyserver.deployment import parse_socket_addr
from qzpyserver.objects import DMP, STP, Response, WireError, parse_query_value

__all__ = ["ZoneError", "Record", "Zone", "parse_zone", "read_zone", "write_zone", "zone_app", "from_env",
           "DEFAULT_TTL", "ZONE_ENV"]

DEFAULT_TTL = 60
ZONE_ENV = "QZ_DNS_ZONE"


class ZoneError(ValueError):
    """A zone file that cannot be read, or an entry that is malformed; the
    message names the file and the name."""


@dataclass(frozen=True)
class Record:
    ip: str
    port: int
    ttl: int = DEFAULT_TTL

    def answer(self) -> dict[str, Any]:
        return {"ip": self.ip, "port": self.port, "ttl": self.ttl}


def _record(name: Any, entry: Any, source: str) -> Record:
    ttl: Any = DEFAULT_TTL
    if isinstance(entry, dict):
        unknown = sorted(set(entry) - {"addr", "ttl"})
        if unknown:
            raise ZoneError(f"{source}: {name}: unknown key {unknown[0]}")
        if "addr" not in entry:
            raise ZoneError(f"{source}: {name}: missing addr")
        addr, ttl = entry["addr"], entry.get("ttl", DEFAULT_TTL)
    else:
        addr = entry
    if not isinstance(addr, str):
        raise ZoneError(f"{source}: {name}: the address must be a string \"ip:port\"")
    try:
        ip, port = parse_socket_addr(addr)
    except ValueError as e:
        raise ZoneError(f"{source}: {name}: bad address {addr!r}: {e}") from None
    if type(ttl) is not int or ttl < 0:
        raise ZoneError(f"{source}: {name}: ttl must be a non-negative integer")
    return Record(ip, port, ttl)


def parse_zone(doc: Mapping[str, Any], source: str = "zone") -> dict[str, Record]:
    """The records of a parsed zone document."""
    if not isinstance(doc, dict):
        raise ZoneError(f"{source}: a zone maps names to addresses")
    zone = {}
    for name, entry in doc.items():
        if not name:
            raise ZoneError(f"{source}: an empty name")
        zone[name] = _record(name, entry, source)
    return zone


def read_zone(path: Union[str, os.PathLike]) -> dict[str, Record]:
    """The records of the zone file at path."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
        doc = json.loads(data) if path.endswith(".json") else tomllib.loads(data.decode())
    except (tomllib.TOMLDecodeError, json.JSONDecodeError, UnicodeDecodeError) as e:
        raise ZoneError(f"{path}: cannot parse: {e}") from None
    except OSError as e:
        raise ZoneError(f"{path}: {e.strerror or e}") from None
    return parse_zone(doc, path)


def write_zone(path: Union[str, os.PathLike], records: Mapping[str, Union[str, Record]]) -> None:
    """Writes a TOML zone file (atomically: a running node never reads half of it)."""
    lines = []
    for name, rec in records.items():
        if isinstance(rec, str):
            rec = _record(name, rec, "records")
        host = f"[{rec.ip}]" if ":" in rec.ip else rec.ip
        entry = json.dumps(f"{host}:{rec.port}")
        if rec.ttl != DEFAULT_TTL:
            entry = f"{{ addr = {entry}, ttl = {rec.ttl} }}"
        lines.append(f"{json.dumps(name)} = {entry}")
    tmp = f"{os.fspath(path)}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, path)


class Zone:
    """The records of a zone file, read again when the file changes."""

    def __init__(self, path: Union[str, os.PathLike]) -> None:
        self.path = os.fspath(path)
        self._lock = threading.Lock()
        self._stamp: Optional[tuple[int, int, int]] = None
        self._records: dict[str, Record] = {}
        self.refresh()

    def refresh(self) -> dict[str, Record]:
        """The current records; a file that turned bad keeps the last good ones."""
        st = os.stat(self.path)
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        with self._lock:
            if stamp != self._stamp:
                try:
                    self._records = read_zone(self.path)
                except ZoneError:
                    if self._stamp is None:
                        raise
                self._stamp = stamp
            return self._records

    def lookup(self, name: str) -> Optional[Record]:
        try:
            records = self.refresh()
        except OSError:
            records = self._records
        return records.get(name)


def _bad(message: str) -> Response:
    return Response(400, payload=STP({"message": message}))


def _query_name(req: AppRequest) -> Any:
    for key, value in req.url.query:
        if key == "d":
            return value
    return None


def _payload_name(req: AppRequest) -> tuple[bool, Any]:
    """(present, value) of the payload's name; value None when the payload is
    no STP or DMP container."""
    if req.payload is None:
        return False, None
    try:
        obj = req.payload_object()
    except WireError:
        return True, None
    if isinstance(obj, (STP, DMP)):
        return True, obj.value
    return True, None


def lookup_name(req: AppRequest) -> Union[str, Response]:
    """The name a getIp request asks for, or the 400 answer it deserves."""
    query = _query_name(req)
    present, name = _payload_name(req)
    if present:
        if not isinstance(name, str):
            return _bad("the payload must be an STP container holding the name as a string")
        # The router types query values ("007" reads as 7): compare as it would.
        if query is not None and query != name and query != parse_query_value(name):
            return _bad("the name in the query and the one in the payload differ")
        return name
    if isinstance(query, str):
        return query
    if isinstance(query, int) and not isinstance(query, bool):
        return str(query)
    if query is None:
        return _bad("no name: give it in the payload (and as ?d=)")
    return _bad("the query's name is not text; give it in the payload")


def zone_app(zone: Union[Zone, str, os.PathLike]) -> App:
    """An App answering getIp from the zone (a Zone or a zone file path)."""
    if not isinstance(zone, Zone):
        zone = Zone(zone)
    app = App()

    @app.get("/getIp", route="api")
    async def get_ip(req: AppRequest) -> Response:
        name = lookup_name(req)
        if isinstance(name, Response):
            return name
        rec = zone.lookup(name)
        if rec is None:
            return Response(404, payload=STP({"message": f"unknown name {name}"}))
        return Response(200, payload=STP(rec.answer()))

    return app


def from_env() -> App:
    """The DNS node of the zone file named by QZ_DNS_ZONE (for ``serve``)."""
    path = os.environ.get(ZONE_ENV)
    if not path:
        raise SystemExit(f"error: set {ZONE_ENV} to the zone file")
    try:
        return zone_app(path)
    except (ZoneError, OSError) as e:
        raise SystemExit(f"error: {e}") from None
