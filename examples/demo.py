"""A Qz node serving an asyncio app, asked by two client nodes; then a
development network where one node calls another by name.

Keeps a development CA and three identities in .demo-state/ (made on the
first run, reused later), starts a node with an async route, a plain
function with a typed parameter, a stream route and a route only one client
may use, sends requests (including a 404, a 405 and a CORS refusal), prints
each exchange and stops the node.

Then it starts a development network in .demo-state/devnet/ (the same as
``python -m qzpyserver devnet up``): a DNS node and the nodes a~devnet and
b~devnet, each a process of its own. It asks node A for
/ask/b~devnet/world: A's handler (qzpyserver/devnet_apps.py) calls
``await request.fetch("qz://b~devnet/hello/world")``, and A's node finds B
through the DNS node named in the network's deployment file. A client
started under that deployment then asks B by name as well. The demo prints
what came back, a failure included, and stops the network.
"""

import hashlib
import sys
from pathlib import Path

import qzpyserver
from qzpyserver import App, Client, Cors, devca, devnet, load_identity, payload_value
from qzpyserver.objects import STP, Request

STATE = Path(__file__).resolve().parent.parent / ".demo-state"
NODE, ALICE, GUEST = "demo~node", "alice~demo", "guest~demo"

app = App()


@app.get("/hello/{name}")
async def hello(req, name):
    return {"greeting": f"hello, {name}", "you are": req.peer_domain, "client type": req.client_type_name}


@app.get("/square/{n:int}")
def square(req, n):  # a plain function: it runs in the app's thread pool
    return {"n": n, "square": n * n}


@app.stream("/upload")
async def upload(req, chunks):
    # Answers while the upload is still coming: one line per chunk received.
    total, digest = 0, hashlib.sha256()
    async for chunk in chunks:
        total += len(chunk)
        digest.update(chunk)
        yield f"got {len(chunk)} bytes\n".encode()
    yield f"total {total} bytes, sha256 {digest.hexdigest()[:16]}\n".encode()


@app.get("/admin/stats", cors=Cors(domains=[ALICE]))
async def stats(req):
    return {"admin": req.peer_domain, "routes": len(app.route_table())}


def identity(name: str, domain: str):
    """The identity in .demo-state/NAME.*, issued again when missing or expired."""
    ca, prefix = STATE / "ca", STATE / name
    try:
        return load_identity(prefix, ca), "kept"
    except devca.DevCaError:
        devca.issue_to_files(ca, domain, 30, prefix, force=True)
        return load_identity(prefix, ca), "issued"


def show(who: str, method: str, path: str, resp) -> None:
    value = payload_value(resp)
    if isinstance(value, bytes):
        value = value.decode(errors="replace")
    print(f"  {who:<11} {method.upper():<5} {path}")
    for i, line in enumerate(str(value).rstrip("\n").split("\n")):
        print(f"  {'-> ' + resp.command_text if i == 0 else '':<17} {line}")


def main() -> int:
    STATE.mkdir(exist_ok=True)
    if not (STATE / "ca" / devca.CA_PUB_FILE).exists():
        devca.init_ca(STATE / "ca")
        print(f"created a development CA in {STATE.name}/ca")
    ids = {}
    for name, domain in (("node", NODE), ("alice", ALICE), ("guest", GUEST)):
        ids[domain], how = identity(name, domain)
        print(f"identity {domain}: {how} ({STATE.name}/{name}.cert, {name}.key)")

    server = app.serve(ids[NODE], workers=2, chunk_size=16 * 1024)
    print(f"node {server.domain} listening on {server.addr} with 2 workers\n")
    try:
        with Client(ids[ALICE]) as alice, Client(ids[GUEST]) as guest:
            upload_data = bytes(range(256)) * 160  # 40 KiB: three chunks of at most 16 KiB
            exchanges = [
                (guest, "get", "/hello/world", None),
                (guest, "get", "/square/12", None),
                (guest, "post", "/upload", upload_data),
                (alice, "get", "/admin/stats", None),
                (guest, "get", "/admin/stats", None),  # refused by the route's CORS policy
                (guest, "get", "/nowhere", None),  # 404
                (guest, "post", "/hello/world", None),  # 405
            ]
            for client, method, path, payload in exchanges:
                resp = client.request(f"qz://{NODE}{path}", to=server.addr, method=method, payload=payload)
                show(client.domain, method, path, resp)
    finally:
        server.stop()
    print("\nnode stopped\n")
    return call_by_name()


def call_by_name() -> int:
    state = STATE / "devnet"
    devnet.down(state)  # what an interrupted run left behind
    try:
        nodes = devnet.up(state)
    except devnet.DevnetError as e:
        print(f"the development network did not start: {e}")
        return 1
    print(f"development network in {state.relative_to(STATE.parent)}/ (python -m qzpyserver devnet up):")
    for node in nodes.values():
        print(f"  {node.name:<4} {node.domain:<14} {node.addr:<16} pid {node.pid}")
    if not devnet.deployment_supported():
        print("  (this build of the native module cannot take a deployment yet: the nodes run without one)")
    print()
    try:
        with devnet.client(state) as cli:
            # What every node asks the DNS node, here asked directly.
            dns = nodes[devnet.DNS_NAME]
            resp = cli.send(Request(f"qz://{dns.domain}/getIp?d=b~devnet", route="api", payload=STP("b~devnet")),
                            to=dns.addr)
            show(cli.domain, "get", f"{dns.domain}/getIp?d=b~devnet", resp)
            resp = cli.request("qz://a~devnet/ask/b~devnet/world", to=nodes["a"].addr)
            show(cli.domain, "get", "a~devnet/ask/b~devnet/world", resp)
        value = payload_value(resp)
        if devnet.deployment_supported():
            # A client started under the network's deployment finds B by name too.
            qzpyserver.load_deployment(state / devnet.DEPLOYMENT_FILE)
            with devnet.client(state) as cli:
                show(cli.domain, "get", "b~devnet/hello/demo (by name)", cli.request("qz://b~devnet/hello/demo"))
        if resp.command is True:
            print(f"\nnode A called node B by name: B answered {value['answer']}")
        else:
            print(f"\nnode A could not call node B by name: {value.get('error', value)}")
    finally:
        stopped = devnet.down(state)
        print("development network stopped: " + ", ".join(f"{n} {how}" for n, how in stopped.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
