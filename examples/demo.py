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
started under that deployment then asks B by name as well.

The network also runs a KDC, a planner, three layer nodes (one overloaded
in the planner's scores), a routing gateway (rgate) and an origin shield.
The demo shows a type-1 call from A to node c with keys both nodes took
from the KDC, layer requests from A that the planner sends to a layer node
other than the overloaded one, a layer request from B relayed through the
rgate, and a NativeClient request through the origin shield. Each step
prints what happened, read from the answers and the nodes' logs; a step
that did not work prints FAILED with the reason. Then the network stops.
"""

import hashlib
import sys
from pathlib import Path

import qzpyserver
from qzpyserver import App, Client, Cors, NativeClient, devca, devnet, load_identity, payload_value
from qzpyserver.objects import STP, Request, Response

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
        print(f"  {node.name:<7} {node.domain:<17} {node.addr:<16} pid {node.pid}")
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
        if devnet.deployment_supported():
            keys_and_layers(state, nodes)
    finally:
        stopped = devnet.down(state)
        print("development network stopped: " + ", ".join(f"{n} {how}" for n, how in stopped.items()))
    return 0


class Logs:
    """What the nodes wrote to their logs since the last look."""

    def __init__(self, state: Path) -> None:
        self.state, self.seen = state, {}

    def new(self, name: str, prefix: str) -> list[str]:
        text = (self.state / f"{name}.log").read_text(errors="replace")
        start, self.seen[name] = self.seen.get(name, 0), len(text)
        return [line for line in text[start:].splitlines() if line.startswith(prefix)]


def outcome(ok: bool, text: str) -> None:
    print(f"  {'ok' if ok else 'FAILED'}: {text}")


def keys_and_layers(state: Path, nodes: dict) -> None:
    logs = Logs(state)
    for name in ("kdc", "planner", "rgate", "shield"):
        logs.new(name, "")
    layer_domain, overloaded = devnet.LAYER_DOMAIN, max(devnet.LAYER_SCORES, key=devnet.LAYER_SCORES.get)

    print("\n1. type-1 call: node A reaches c~devnet with a KDC key (A's policy: type 1 for c~devnet)")
    with devnet.client(state) as cli:
        resp = cli.request("qz://a~devnet/ask/c~devnet/world", timeout=15.0)
    show(cli.domain, "get", "a~devnet/ask/c~devnet/world", resp)
    asked = logs.new("kdc", "kdc: ")
    for line in asked:
        print(f"  KDC log: {line[5:]}")
    by_domain = any(line.startswith("kdc: getKeys from a~devnet: c~devnet: found") for line in asked)
    by_id = any(line.startswith("kdc: getKeys from c~devnet: [") and line.endswith("found") for line in asked)
    outcome(resp.command is True and by_domain and by_id,
            "A fetched c's key by domain, c fetched its own key by id, and C answered over the type-1 session"
            if resp.command is True and by_domain and by_id else
            f"answer {resp.command_text}, A's by-domain fetch {'seen' if by_domain else 'missing'}, "
            f"c's by-id fetch {'seen' if by_id else 'missing'}")

    print(f"\n2. planner: node A asks {layer_domain} with routing keys; {overloaded} is overloaded "
          f"(scores {devnet.LAYER_SCORES})")
    picked = {}
    with devnet.client(state) as cli:
        for key in (f"user-{i}" for i in range(8)):
            value = payload_value(cli.request(f"qz://a~devnet/layer/{key}", timeout=15.0))
            answer = value.get("answer") if isinstance(value, dict) else None
            picked[key] = answer.get("layer node") if isinstance(answer, dict) else f"error: {value.get('error')}"
            if "deadline" in picked[key]:
                break  # the other keys would wait as long for the same failure
    print("  " + ", ".join(f"{k} -> {v}" for k, v in picked.items()))
    planner_asked = logs.new("planner", "planner: ")
    for line in planner_asked[:3]:
        print(f"  planner log: {line[9:]}")
    errors = [v for v in picked.values() if v.startswith("error")]
    chosen = sorted({v for v in picked.values() if not v.startswith("error")})
    if errors:
        outcome(False, f"{len(errors)} of {len(picked)} layer requests failed: {sorted(set(errors))}")
    if not planner_asked:
        outcome(False, "the planner was never asked" + (
            "" if errors else f": node A sent the layer requests by name (this build does not use the planner), "
                              f"answered by {chosen}"))
    elif chosen:
        outcome(overloaded not in chosen, f"the planner's choices used {chosen}"
                + (f", never the overloaded {overloaded}" if overloaded not in chosen else
                   f", the overloaded {overloaded} among them"))

    print("\n3. rgate: node B (deployment with use_rgate) asks the layer with a routing key")
    with devnet.client(state) as cli:
        resp = cli.request("qz://b~devnet/layer/user-0", timeout=15.0)
    show(cli.domain, "get", "b~devnet/layer/user-0", resp)
    relayed = logs.new("rgate", "rgate: ")
    for line in relayed:
        print(f"  rgate log: {line[7:]}")
    if relayed:
        outcome(resp.command is True, "relayed through the rgate, which unwrapped the request and sent it on by name"
                if resp.command is True else f"the rgate saw it, but the answer was {resp.command_text}")
    else:
        outcome(False, "the rgate never saw the request: " + (
            "node B sent it by name (this build does not use the rgate)" if resp.command is True
            else f"answer {resp.command_text}: {payload_value(resp)}"))

    print("\n4. origin shield: a NativeClient sends qz://b~devnet/hello/shielded through the shield")
    ident = load_identity(state / devnet.CLIENT_NAME, state / "ca")
    shield = nodes[devnet.SHIELD_NAME]
    try:
        native = NativeClient.new_real("cli~devnet", ident.signing_key, ident.cert, ident.ca_pub, bytes(32), 1)
        data = native.request_to_qz(shield.addr, devnet.SHIELD_DOMAIN,
                                    Request("qz://b~devnet/hello/shielded").to_bytes(), 15.0)
    except (RuntimeError, AttributeError) as e:
        outcome(False, f"request_to_qz: {e}")
        return
    resp = Response.from_bytes(data)
    show("cli~devnet", "post", f"{devnet.SHIELD_DOMAIN}/r -> b~devnet/hello/shielded", resp)
    through = logs.new("shield", "shield: ")
    for line in through:
        print(f"  shield log: {line[8:]}")
    outcome(resp.command is True and bool(through), "the shield unwrapped the request and B answered it"
            if resp.command is True and through else f"answer {resp.command_text}, shield log {through}")


if __name__ == "__main__":
    sys.exit(main())
