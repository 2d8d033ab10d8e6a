"""The app nodes a development network starts unless told otherwise.

Both answer ``/hello/{name}``; node A also answers ``/ask/{peer}/{name}``
by calling ``/hello/{name}`` on the node named ``peer``: the name is
resolved through the network's DNS node, as any node finds another.
"""

from __future__ import annotations

from qzpyserver.app import App, AppRequest, FetchError
from qzpyserver.client import payload_value
from qzpyserver.objects import STP, Response

__all__ = ["node_a", "node_b"]

node_a = App()
node_b = App()


async def hello(req: AppRequest, name: str) -> dict:
    return {"greeting": f"hello, {name}", "served by": req.url.host, "asked by": req.peer_domain}


for _app in (node_a, node_b):
    _app.get("/hello/{name}")(hello)


@node_a.get("/ask/{peer}/{name}")
async def ask(req: AppRequest, peer: str, name: str) -> Response:
    url = f"qz://{peer}/hello/{name}"
    try:
        answer = await req.fetch(url, timeout=5.0)
    except FetchError as e:
        # 502: this node is fine, the node behind it could not be reached.
        return Response(502, payload=STP({"asked": url, "error": str(e)}))
    return Response(True, payload=STP({"asked": url, "command": answer.command_text,
                                       "answer": payload_value(answer)}))
