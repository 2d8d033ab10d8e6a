"""Layer, routing-gateway (rgate) and origin-shield nodes for development
networks.

- A layer node answers ``/hello/{name}`` with its own node name, so a
  caller sees which node of the layer the planner picked.
- The rgate answers route "api", method "post", ``/out/rcms``: the cookie
  "header" holds the head of the inner request (with cookies "ri" and "h",
  integers, and optionally "layer_routing_key"); the outer payload is the
  inner payload. It sends the inner request on by name and answers with the
  inner answer.
- The origin shield answers route "api", method "post", ``/r`` the same
  way (its "header" cookie comes after the inner cookies).

A malformed wrapper is answered with Code 400, an inner request aimed back
at the relay with Code 400, and an inner request that could not be sent
with Code 502 and the reason.
"""

from __future__ import annotations

import os
import sys
from typing import Any, Optional

from qzpyserver.app import App, AppRequest, FetchError, NodeKeys, Server
from qzpyserver.objects import STP, Request, Response, WireError

__all__ = ["KeyedApp", "unwrap", "layer_app", "rgate_app", "shield_app", "NAME_ENV", "FORWARD_TIMEOUT"]

NAME_ENV = "QZ_DEVNET_NAME"
FORWARD_TIMEOUT = 5.0


class KeyedApp(App):
    """An App that starts its node with the given KDC settings, also when
    started by ``python -m qzpyserver serve``."""

    def __init__(self, keys: NodeKeys, **kw: Any) -> None:
        super().__init__(**kw)
        self.keys = keys

    def serve(self, identity: Any, **kw: Any) -> Server:
        if kw.get("keys") is None:
            kw["keys"] = self.keys
        return super().serve(identity, **kw)


def _cookie(req: Request, name: str) -> Any:
    c = req.cookies
    if hasattr(c, "get"):
        return c.get(name)
    for k, v in c or ():
        if k == name:
            return v
    return None


def unwrap(req: AppRequest, *, need_ints: tuple[str, ...] = ()) -> Request | str:
    """The inner request of a wrapper (its head from the "header" cookie,
    the outer payload), or why the wrapper is malformed."""
    head = _cookie(req, "header")
    if not isinstance(head, (bytes, bytearray)) or not head:
        return "the cookie header must hold the inner request's head as bytes"
    for name in need_ints:
        v = _cookie(req, name)
        if not isinstance(v, int) or isinstance(v, bool):
            return f"the cookie {name} must be an integer"
    try:
        inner = Request.read_head(bytes(head)).request
    except (WireError, ValueError):
        return "the cookie header is no request head"
    if not inner.url.host:
        return "the inner request names no host"
    inner.payload = req.payload
    return inner


def _loops(host: str, own: str) -> bool:
    # A wildcard name like "*~rgate.x" stands for every "{label}~rgate.x".
    if own.startswith("*~"):
        return host.endswith(own[1:])
    return host == own


async def _forward(req: AppRequest, inner: Request | str, own: Optional[str]) -> Response:
    if isinstance(inner, str):
        return Response(400, payload=STP({"message": inner}))
    host = inner.url.host or ""
    if own and _loops(host, own):
        return Response(400, payload=STP({"message": f"the inner request is aimed at this relay ({host})"}))
    try:
        return await req.fetch(inner, timeout=FORWARD_TIMEOUT)
    except FetchError as e:
        return Response(502, payload=STP({"asked": str(inner.url), "error": str(e)}))


def layer_app(name: Optional[str] = None, keys: Optional[NodeKeys] = None) -> App:
    """A layer node's app (started with ``keys`` when given); its node name
    comes from QZ_DEVNET_NAME unless given."""
    name = name or os.environ.get(NAME_ENV, "layer")
    app = KeyedApp(keys) if keys is not None else App()

    @app.get("/hello/{who}")
    async def hello(req: AppRequest, who: str) -> dict:
        return {"greeting": f"hello, {who}", "layer node": name, "asked by": req.peer_domain}

    return app


def rgate_app(own_domain: Optional[str] = None) -> App:
    """The rgate's app; ``own_domain`` (its served name) guards against loops."""
    app = App()

    @app.post("/out/rcms", route="api")
    async def out(req: AppRequest) -> Response:
        inner = unwrap(req, need_ints=("ri", "h"))
        if not isinstance(inner, str):
            print(f"rgate: {req.peer_domain} -> {inner.url} (ri {_cookie(req, 'ri')}, h {_cookie(req, 'h')})",
                  file=sys.stdout, flush=True)
        return await _forward(req, inner, own_domain)

    return app


def shield_app(own_domain: Optional[str] = None) -> App:
    """The origin shield's app; ``own_domain`` guards against loops."""
    app = App()

    @app.post("/r", route="api")
    async def relay(req: AppRequest) -> Response:
        inner = unwrap(req)
        if not isinstance(inner, str):
            print(f"shield: {req.peer_domain} -> {inner.url}", file=sys.stdout, flush=True)
        return await _forward(req, inner, own_domain)

    return app
