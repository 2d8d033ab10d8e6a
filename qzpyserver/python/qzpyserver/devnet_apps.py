"""The apps of a development network's nodes.

Nodes a, b and c answer ``/hello/{name}``. Node A also answers
``/ask/{peer}/{name}`` by calling ``/hello/{name}`` on the node named
``peer``: the name is resolved through the network's DNS node, as any node
finds another. Node A reaches node c with type-1 handshakes keyed by the
KDC (node c fetches its own inbound key from the KDC by id). Nodes a and b
answer ``/layer/{key}`` by calling ``/hello/{key}`` on the layer domain
with ``key`` as layer routing key: node a's deployment sends such requests
to the layer node the planner picks, node b's through the rgate.

``layer``, ``rgate`` and ``shield`` are the factories of the layer nodes
(each started with its own layer key from the KDC's key file), the rgate
and the origin shield.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from qzpyserver.app import App, AppRequest, FetchError, NodeKeys
from qzpyserver.client import payload_value
from qzpyserver.objects import STP, Response
from qzpyserver.relay_nodes import NAME_ENV, KeyedApp, layer_app, rgate_app, shield_app

__all__ = ["node_a", "node_b", "node_c", "layer", "rgate", "shield"]

# Kept in step with devnet's names (devnet imports nothing from here).
_KDC = "kdc~devnet"
_LAYER = "layer~devnet"
_TYPE1_PEER = "c~devnet"

node_a = KeyedApp(NodeKeys(kdc_domain=_KDC, enctype_policy=[(_TYPE1_PEER, 1), ("**", 2)]))
node_b = App()
node_c = KeyedApp(NodeKeys(kdc_domain=_KDC, fetch_inbound=True, enctype_policy=[("**", 2)]))


async def hello(req: AppRequest, name: str) -> dict:
    return {"greeting": f"hello, {name}", "served by": req.url.host, "asked by": req.peer_domain}


for _app in (node_a, node_b, node_c):
    _app.get("/hello/{name}")(hello)


async def _call(req: AppRequest, url: str, **kw) -> Response:
    try:
        answer = await req.fetch(url, timeout=5.0, **kw)
    except FetchError as e:
        # 502: this node is fine, the node behind it could not be reached.
        return Response(502, payload=STP({"asked": url, "error": str(e)}))
    return Response(True, payload=STP({"asked": url, "command": answer.command_text,
                                       "answer": payload_value(answer)}))


@node_a.get("/ask/{peer}/{name}")
async def ask(req: AppRequest, peer: str, name: str) -> Response:
    return await _call(req, f"qz://{peer}/hello/{name}")


async def layer_call(req: AppRequest, key: str) -> Response:
    return await _call(req, f"qz://{_LAYER}/hello/{key}", routing_key=key)


for _app in (node_a, node_b):
    _app.get("/layer/{key}")(layer_call)


def _own_layer_key() -> tuple:
    """This layer node's (keyId, key): its key id from the planner's file,
    the key from the KDC's key file (both in the network's state)."""
    from qzpyserver.kdc_node import read_keys

    state, name = Path(os.environ["QZ_DEVNET_STATE"]), os.environ[NAME_ENV]
    plan = json.loads((state / "planner.json").read_text())
    node = next(n for layer in plan["layers"].values() for n in layer["nodes"] if n.get("name") == name)
    key = next(k for k in read_keys(state / "kdc_keys.json") if k.key_id == (node["kt"], node["kid"]))
    return key.key_id, key.key


def layer() -> App:
    key_id, key = _own_layer_key()
    return layer_app(keys=NodeKeys(inbound=[(key_id, key)], enctype_policy=[("**", 2)]))


def rgate() -> App:
    return rgate_app("*~rgate.devnet")


def shield() -> App:
    return shield_app("shield~devnet")
