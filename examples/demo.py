"""A Qz node serving an asyncio app, asked by two client nodes.

Keeps a development CA and three identities in .demo-state/ (made on the
first run, reused later), starts a node with an async route, a plain
function with a typed parameter, a stream route and a route only one client
may use, sends requests (including a 404, a 405 and a CORS refusal), prints
each exchange and stops the node.
"""

import hashlib
import sys
from pathlib import Path

from qzpyserver import App, Client, Cors, devca, load_identity, payload_value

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
    print("\nnode stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
