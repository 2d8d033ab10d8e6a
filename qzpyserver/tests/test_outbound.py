"""Handlers that call other nodes, and clients that find nodes by name: a
DNS node serving a zone, node B answering, node A whose handlers fetch from
B by name, by explicit address and with refusals, all on loopback in one
process; a client resolving through the DNS node."""

import pytest

from qzpyserver import App, Client, FetchError, _qzserver, devca, payload_value
from qzpyserver.dns_node import write_zone, zone_app

DNS = "core~dnstest.qz"
A, B, CLIENT = "a~out", "b~out", "cli~out"

b_app = App()


@b_app.get("/hello")
async def hello(req):
    return {"from": "b", "peer": req.peer_domain}


a_app = App()


async def attempt(call):
    try:
        resp = await call
    except FetchError as e:
        return f"FetchError: {e}"
    return payload_value(resp)


@a_app.get("/by-name")
async def by_name(req):
    return await attempt(req.fetch(f"qz://{B}/hello", timeout=10.0))


@a_app.get("/by-addr/{addr}")
async def by_addr(req, addr):
    return await attempt(req.fetch(f"qz://{B}/hello", to=(addr, B), timeout=10.0))


@a_app.get("/unknown")
async def unknown(req):
    return await attempt(req.fetch("qz://nobody~out/x", timeout=10.0))


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    """The DNS node, B and A, with a deployment that points at the DNS node
    and allows loopback destinations; the previous deployment comes back
    afterwards."""
    ids = {d: devca.make_test_identity(d) for d in (DNS, A, B, CLIENT)}
    zone = tmp_path_factory.mktemp("zone") / "zone.toml"
    write_zone(zone, {})
    before = _qzserver.deployment()
    dns = zone_app(zone).serve(ids[DNS])
    b = b_app.serve(ids[B])
    write_zone(zone, {B: b.addr})
    _qzserver.set_deployment(core_dns_domain=DNS, core_dns_addr=dns.addr, allow_loopback=True)
    a = a_app.serve(ids[A], workers=2)
    try:
        yield {"dns": dns, "a": a, "b": b, "ids": ids, "zone": zone}
    finally:
        a.stop()
        b.stop()
        dns.stop()
        _qzserver.set_deployment(**before)


def text_or_value(resp):
    value = payload_value(resp)  # a handler's str comes back as raw bytes
    return value.decode() if isinstance(value, bytes) else value


def ask_a(net, path):
    with Client(net["ids"][CLIENT]) as c:
        return text_or_value(c.request(f"qz://{A}{path}", to=net["a"].addr, timeout=20.0))


def test_a_handler_calls_another_node_by_name(net):
    # Twice: the second call finds the name in the owner's cache and the
    # session to B open.
    for _ in range(2):
        assert ask_a(net, "/by-name") == {"from": "b", "peer": A}


def test_a_handler_calls_an_explicit_address(net):
    assert ask_a(net, f"/by-addr/{net['b'].addr}") == {"from": "b", "peer": A}


@pytest.mark.parametrize("addr", ["[ff02::1]:4433", "224.0.0.1:4433"])
def test_multicast_is_never_a_destination(net, addr):
    assert ask_a(net, f"/by-addr/{addr}") == 'FetchError: NoTarget("connection_data addr egress-denied")'


def test_an_unknown_name_fails_with_the_dns_nodes_refusal(net):
    assert ask_a(net, "/unknown") == 'FetchError: Dns("dns server refused: qz:error:404")'


def test_loopback_is_refused_when_the_deployment_says_so(net):
    """A node started while loopback destinations are denied (the public
    network's rule) refuses to call one."""
    _qzserver.set_deployment(core_dns_domain=DNS, core_dns_addr=net["dns"].addr)
    strict = a_app.serve(net["ids"][A])
    try:
        with Client(net["ids"][CLIENT]) as c:
            resp = c.request(f"qz://{A}/by-addr/{net['b'].addr}", to=strict.addr, timeout=20.0)
        assert text_or_value(resp) == 'FetchError: NoTarget("connection_data addr egress-denied")'
    finally:
        strict.stop()
        _qzserver.set_deployment(core_dns_domain=DNS, core_dns_addr=net["dns"].addr, allow_loopback=True)


def test_a_client_resolves_and_requests_by_name(net):
    with Client(net["ids"][CLIENT]) as c:
        assert c.resolve(B, 10.0) == net["b"].addr
        # No address: the name is resolved first.
        assert payload_value(c.request(f"qz://{B}/hello", timeout=10.0)) == {"from": "b", "peer": CLIENT}
        with pytest.raises(RuntimeError, match=r"^dns resolve 'nobody~out': dns server refused: qz:error:404$"):
            c.resolve("nobody~out", 10.0)
        # The DNS node's own name and socket addresses need no request.
        assert c.resolve(DNS, 1.0) == net["dns"].addr
        assert c.resolve("10.0.0.1:53", 1.0) == "10.0.0.1:53"
        with pytest.raises(RuntimeError, match=r"^dns resolve '10\.0\.0\.1': ip literal without port$"):
            c.resolve("10.0.0.1", 1.0)


def test_set_dns_points_a_client_at_another_dns_node(net, tmp_path):
    other_zone = tmp_path / "other.toml"
    write_zone(other_zone, {B: "127.0.0.1:9"})
    other = zone_app(other_zone).serve(devca.make_test_identity("other~dnstest.qz"))
    try:
        with Client(net["ids"][CLIENT]) as c:
            assert c.resolve(B, 10.0) == net["b"].addr
            c.set_dns("other~dnstest.qz", other.addr)  # the cache goes with the old resolver
            assert c.resolve(B, 10.0) == "127.0.0.1:9"
            with pytest.raises(RuntimeError, match=r"^bad dns_addr '1\.2\.3\.4': invalid socket address syntax$"):
                c.set_dns("x", "1.2.3.4")
    finally:
        other.stop()
