"""Client and AsyncClient against an App's node, identities from CA files,
and reading payloads back."""

import asyncio
import gc
import sys
import threading

import pytest

from qzpyserver import App, AsyncClient, Client, devca, load_identity, payload_value
from qzpyserver.client import to_payload
from qzpyserver.objects import DMP, ITP, STP, Request, Response

NODE = "node~cl"
CLIENT = "cli~cl"

app = App()


@app.route("/echo/{tag}", methods="*")
async def echo(req, tag):
    await asyncio.sleep(0)
    return {"tag": tag, "method": req.method, "route": req.route, "peer": req.peer_domain,
            "payload": payload_value(req), "cookies": dict(req.cookies).get("mine")}


@pytest.fixture(scope="module")
def ca_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("ca")
    devca.init_ca(d / "ca")
    for name, domain in (("node", NODE), ("cli", CLIENT)):
        devca.issue_to_files(d / "ca", domain, 1, d / name)
    return d


@pytest.fixture(scope="module")
def server(ca_files):
    srv = app.serve(load_identity(ca_files / "node", ca_files / "ca"), workers=2)
    yield srv
    srv.stop()


def test_client_from_files(ca_files, server):
    with Client.from_files(ca_files / "cli", ca_files / "ca") as c:
        assert c.domain == CLIENT and c.local_addr().startswith("[::]:")
        resp = c.request(f"qz://{NODE}/echo/a", to=server.addr, method="put", payload={"k": [1, "v"]},
                         cookies={"mine": 7}, route="api")
        assert payload_value(resp) == {"tag": "a", "method": "put", "route": "api", "peer": CLIENT,
                                       "payload": {"k": [1, "v"]}, "cookies": 7}
        resp = c.send(Request("qz://elsewhere/echo/b", payload=b"raw"), to=server.addr, server_domain=NODE)
        assert payload_value(resp)["payload"] == b"raw"


def test_client_errors(ca_files, server):
    c = Client.from_files(ca_files / "cli", ca_files / "ca")
    with pytest.raises(RuntimeError, match="^bad server_addr 'nowhere': "):
        c.request(f"qz://{NODE}/echo/a", to="nowhere")
    with pytest.raises(ValueError, match="^the URL names no host: pass server_domain$"):
        c.send(Request("file:///x"), to=server.addr)
    errors = []
    t = threading.Thread(target=lambda: errors.append(_raises(lambda: c.local_addr())))
    t.start()
    t.join()
    assert errors == ["a Client works only on the thread that created it; use AsyncClient elsewhere"]
    c.close()


def _raises(fn):
    try:
        fn()
    except RuntimeError as e:
        return str(e)
    return None


def test_async_client(ca_files, server):
    identity = load_identity(ca_files / "cli", ca_files / "ca")

    async def main():
        async with AsyncClient(identity) as c:
            answers = await asyncio.gather(*(c.request(f"qz://{NODE}/echo/{i}", to=server.addr) for i in range(8)))
            sent = await c.send(Request(f"qz://{NODE}/echo/s", method="post", payload=b"text"), to=server.addr)
            addr = await c.local_addr()
        with pytest.raises(RuntimeError, match="^the client is closed$"):
            await c.request(f"qz://{NODE}/echo/x", to=server.addr)
        return [payload_value(r)["tag"] for r in answers], payload_value(sent)["payload"], addr

    tags, text, addr = asyncio.run(main())
    assert tags == [str(i) for i in range(8)] and text == b"text" and addr.startswith("[::]:")
    assert not any(t.name.startswith("qz-client") for t in threading.enumerate())


def test_a_failed_call_leaves_the_client_to_its_thread(ca_files, server, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    identity = load_identity(ca_files / "cli", ca_files / "ca")

    async def main():
        async with AsyncClient(identity) as c:
            with pytest.raises(TypeError) as info:  # raised on the client's thread
                await c.send(Request(f"qz://{NODE}/echo/x", payload="not bytes"), to=server.addr)
        return info

    info = asyncio.run(main())
    del info  # the traceback's last reference goes here, on another thread than the client's
    gc.collect()
    assert unraisable == []


# (files to break, message fragment)
IDENTITY_ERRORS = [
    (lambda d: (d / "cli.key").unlink(), "cli.key: no such file"),
    (lambda d: (d / "cli.key").write_bytes(b"short"), "signing key must be 4896 bytes, found 5"),
    (lambda d: devca.init_ca(d / "ca", force=True), "rejected by the CA at"),
    (lambda d: (d / "ca" / "ca.pub").unlink(), "ca.pub: no such file"),
]


@pytest.mark.parametrize("breaks,message", IDENTITY_ERRORS)
def test_identity_errors(tmp_path, breaks, message):
    devca.init_ca(tmp_path / "ca")
    devca.issue_to_files(tmp_path / "ca", CLIENT, 1, tmp_path / "cli")
    breaks(tmp_path)
    with pytest.raises(devca.DevCaError, match=message):
        load_identity(tmp_path / "cli", tmp_path / "ca")


# (payload as sent, what payload_value reads back)
PAYLOADS = [
    (None, None),
    (b"raw bytes", b"raw bytes"),
    ("text", b"text"),
    ({"a": 1}, {"a": 1}),
    (DMP(1, "Model", [1, 2]), [1, 2]),
    (ITP(12, b"body"), ITP(12, b"body").to_bytes()),
    (STP(None), None),
]


@pytest.mark.parametrize("value,read", PAYLOADS)
def test_payloads_round_trip(value, read):
    wire = Response.from_bytes(Response(True, payload=to_payload(value)).to_bytes())
    assert payload_value(wire) == read
