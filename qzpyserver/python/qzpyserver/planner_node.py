"""A planner node for development networks: answers "allow" with static
load scores from a file.

The request is ``qz://planner.{region}~{suffix}/o`` on route "api" with
method "allow"; its payload is a DMP (or STP) container holding
{"layers": [layer, ...], "versions": {layer: int}}. The answer is Code 200
with an STP container holding::

    {"awl_list": {layer: [{slot: {"id": node id, "s": score, "kid": id, "kt": 252|253}},
                          ring size, version]},
     "denied": [layers the file does not know], "warming": []}

A node id is the node's IPv6 address (IPv4 in mapped form, 16 bytes)
followed by its port (2 bytes, big-endian). A payload of another shape is
answered with Code 400.

The scores file is JSON, read again when it changes::

    {"layers": {"layer~devnet": {"ring": 3, "version": 1, "nodes": [
        {"slot": 0, "addr": "127.0.0.1:7001", "s": 100, "kid": 5, "kt": 252, "name": "l1"}, ...]}}}
"""

from __future__ import annotations

import ipaddress
import json
import os
import sys
import threading
from typing import Any, Optional, Union

from qzpyserver.app import App, AppRequest
from qzpyserver.deployment import parse_socket_addr
from qzpyserver.objects import DMP, STP, Response, WireError

__all__ = ["PlanError", "SCORES_ENV", "MAX_LAYERS", "node_id", "parse_node_id", "check_plan", "read_plan",
           "write_plan", "allow_answer", "parse_allow", "planner_app", "from_env"]

SCORES_ENV = "QZ_PLANNER_SCORES"
MAX_LAYERS = 1024
MAX_SCORE = 65535


class PlanError(ValueError):
    """A scores file that cannot be read or is malformed."""


def node_id(addr: str) -> bytes:
    """The 18-byte planner node id of "ip:port" ("[v6]:port")."""
    ip, port = parse_socket_addr(addr)
    a = ipaddress.ip_address(ip)
    if isinstance(a, ipaddress.IPv4Address):
        a = ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + a.packed)
    return a.packed + port.to_bytes(2, "big")


def parse_node_id(nid: bytes) -> str:
    """The "ip:port" of a node id (IPv4 for a mapped address)."""
    if len(nid) != 18:
        raise ValueError("a node id has 18 bytes")
    a = ipaddress.IPv6Address(nid[:16])
    port = int.from_bytes(nid[16:], "big")
    return f"{a.ipv4_mapped}:{port}" if a.ipv4_mapped else f"[{a}]:{port}"


def _uint(v: Any, limit: int) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= limit


def check_plan(doc: Any, source: str = "plan") -> dict[str, dict]:
    """The layers of a parsed scores document, checked."""
    layers = doc.get("layers") if isinstance(doc, dict) else None
    if not isinstance(layers, dict):
        raise PlanError(f"{source}: expected {{\"layers\": {{...}}}}")
    for name, layer in layers.items():
        if not isinstance(layer, dict) or not _uint(layer.get("ring"), 1 << 62) \
                or not _uint(layer.get("version", 0), 1 << 62) or not isinstance(layer.get("nodes"), list):
            raise PlanError(f"{source}: layer {name}: expected ring, version and nodes")
        slots = set()
        for i, n in enumerate(layer["nodes"]):
            ok = (isinstance(n, dict) and _uint(n.get("slot"), 1 << 63) and _uint(n.get("s"), MAX_SCORE)
                  and _uint(n.get("kid"), (1 << 56) - 1) and n.get("kt") in (252, 253)
                  and isinstance(n.get("addr"), str))
            if ok:
                try:
                    node_id(n["addr"])
                except ValueError:
                    ok = False
            if not ok or n["slot"] in slots:
                raise PlanError(f"{source}: layer {name}: node {i}: expected a new slot, addr, s 0..65535, "
                                f"kid and kt 252 or 253")
            slots.add(n["slot"])
    return layers


def read_plan(path: Union[str, os.PathLike]) -> dict[str, dict]:
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read())
    except OSError as e:
        raise PlanError(f"{path}: {e.strerror or e}") from None
    except (ValueError, UnicodeDecodeError):
        raise PlanError(f"{path}: not JSON") from None
    return check_plan(doc, os.fspath(path))


def write_plan(path: Union[str, os.PathLike], layers: dict[str, dict]) -> None:
    check_plan({"layers": layers}, "layers")
    tmp = f"{os.fspath(path)}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"layers": layers}, f, indent=1)
    os.replace(tmp, path)


def allow_answer(layers: dict[str, dict], asked: list[str]) -> dict:
    awl, denied = {}, []
    for name in asked:
        layer = layers.get(name)
        if layer is None:
            denied.append(name)
            continue
        slots = {n["slot"]: {"id": node_id(n["addr"]), "s": n["s"], "kid": n["kid"], "kt": n["kt"]}
                 for n in layer["nodes"]}
        awl[name] = [slots, layer["ring"], layer.get("version", 0)]
    return {"awl_list": awl, "denied": denied, "warming": []}


def parse_allow(req: AppRequest) -> Union[list[str], str]:
    """The layers an "allow" request asks for, or why it is malformed."""
    if req.payload is None:
        return "no payload: expected a DMP container holding {layers, versions}"
    try:
        obj = req.payload_object()
    except WireError:
        return "the payload is no container"
    value = obj.value if isinstance(obj, (STP, DMP)) else None
    if not isinstance(value, dict):
        return "expected a container holding a map"
    layers = value.get("layers")
    if not isinstance(layers, list) or not all(isinstance(x, str) and x for x in layers):
        return "layers must be an array of layer names"
    if len(layers) > MAX_LAYERS:
        return f"more than {MAX_LAYERS} layers"
    versions = value.get("versions", {})
    if not isinstance(versions, dict) or not all(_uint(v, 1 << 63) for v in versions.values()):
        return "versions must map layer names to non-negative integers"
    return layers


class _Plan:
    """The scores file, read again when it changes (a bad edit keeps the last good one)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._lock = threading.Lock()
        self._stamp: Optional[tuple] = None
        self._layers: dict[str, dict] = read_plan(path)

    def layers(self) -> dict[str, dict]:
        try:
            st = os.stat(self.path)
        except OSError:
            return self._layers
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        with self._lock:
            if stamp != self._stamp:
                try:
                    self._layers = read_plan(self.path)
                except PlanError:
                    pass
                self._stamp = stamp
            return self._layers


def planner_app(plan: Union[dict[str, dict], str, os.PathLike], log: Any = None) -> App:
    """An App answering "allow" from the layers (a dict, or a scores file path)."""
    if isinstance(plan, dict):
        fixed = check_plan({"layers": plan})
        get_layers = lambda: fixed  # noqa: E731
    else:
        get_layers = _Plan(os.fspath(plan)).layers
    app = App()

    @app.route("/o", methods="allow", route="api")
    async def allow(req: AppRequest) -> Response:
        asked = parse_allow(req)
        if isinstance(asked, str):
            return Response(400, payload=STP({"message": asked}))
        answer = allow_answer(get_layers(), asked)
        print(f"planner: allow from {req.peer_domain}: {', '.join(asked) or 'no layer'}"
              f"{' (unknown: ' + ', '.join(answer['denied']) + ')' if answer['denied'] else ''}",
              file=log or sys.stdout, flush=True)
        return Response(200, payload=STP(answer))

    return app


def from_env() -> App:
    """The planner node of the scores file named by QZ_PLANNER_SCORES (for ``serve``)."""
    path = os.environ.get(SCORES_ENV)
    if not path:
        raise SystemExit(f"error: set {SCORES_ENV} to the scores file")
    try:
        return planner_app(path)
    except PlanError as e:
        raise SystemExit(f"error: {e}") from None
