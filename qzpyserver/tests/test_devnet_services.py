"""The development network's KDC, planner, layer, rgate and origin-shield
nodes, each asked directly over loopback."""

import ipaddress
import json
import os

import pytest

from qzpyserver import Client, NativeClient, _qzserver, devca, payload_value
from qzpyserver.app import App, FetchError, NodeKeys
from qzpyserver.dns_node import zone_app
from qzpyserver.kdc_node import KdcKey, KeyFileError, kdc_app, new_key, read_keys, write_keys
from qzpyserver.objects import DMP, ITP, STP, Request
from qzpyserver.planner_node import PlanError, check_plan, node_id, parse_node_id, planner_app
from qzpyserver.relay_nodes import layer_app, rgate_app, shield_app

KDC, PLANNER, LAYER = "kdc~test", "planner.1~test", "layer~test"
DNS, TARGET, RGATE, SHIELD = "dns~test.dns.qz", "t~test", "*~rgate.test", "shield~test"
ME, OTHER = "me~test", "other~test"

KEYS = [
    KdcKey(ME, 1, 10, bytes([1]) * 32),
    KdcKey(OTHER, 1, 20, bytes([2]) * 32),
    KdcKey(LAYER, 252, 30, bytes([3]) * 32),
    KdcKey(LAYER, 253, 31, bytes([4]) * 32),
    KdcKey(OTHER, 7, (1 << 56) - 1, bytes([5]) * 32),
]


@pytest.fixture(scope="module")
def ids():
    return {d: devca.make_test_identity(d) for d in (KDC, PLANNER, LAYER, DNS, TARGET, RGATE, SHIELD, ME, OTHER)}


@pytest.fixture(scope="module")
def client(ids):
    with Client(ids[ME]) as c:
        yield c


@pytest.fixture(scope="module")
def kdc(ids):
    with kdc_app(KEYS, log=open(os.devnull, "w")).serve(ids[KDC]) as server:
        yield server


def get_keys(client, server, payload, method="get", route="api"):
    resp = client.send(Request(f"qz://{KDC}/api/sys/server/keys", route=route, method=method, payload=payload),
                       to=server.addr)
    return resp.command, payload_value(resp)


def entry(k):
    return [[k.key_type, k.id], k.domain, k.key]


# (payload, expected command, expected entries or a fragment of the message), asked by ME.
KDC_ASKED = [
    (STP([ME]), 200, [entry(KEYS[0])]),
    (STP([OTHER]), 200, [entry(KEYS[1])]),  # by domain: any verified node
    (STP([LAYER]), 200, [entry(KEYS[2])]),  # a domain's first key
    (STP(["nobody~test", ME]), 200, [entry(KEYS[0])]),  # unknown names are left out
    (STP([[1, 10]]), 200, [entry(KEYS[0])]),  # by id: its own domain's key
    (STP([[1, 20]]), 200, []),  # another domain's key: left out
    (STP([[7, (1 << 56) - 1]]), 200, []),
    (STP([[252, 30], [253, 31]]), 200, [entry(KEYS[2]), entry(KEYS[3])]),  # layer keys: any node
    (STP([[1, 11]]), 200, []),
    (STP([[2, 10]]), 200, []),  # the key type is part of the id
    (STP([OTHER, [1, 10], [1, 20]]), 200, [entry(KEYS[1]), entry(KEYS[0])]),  # order asked
    (DMP(1, "Keys", [ME]), 200, [entry(KEYS[0])]),
    (STP([]), 200, []),
    (STP([ME] * 4096), 200, [entry(KEYS[0])] * 4096),
    (STP([ME] * 4097), 400, "more than 4096 items"),
    (None, 400, "no payload"),
    (ITP(2, b"x"), 400, "STP container holding an array"),
    (STP(ME), 400, "STP container holding an array"),
    (STP({"d": ME}), 400, "STP container holding an array"),
    (b"\x00\xff", 400, "no container"),
    (STP([""]), 400, "item 0"),
    (STP([ME, 5]), 400, "item 1"),
    (STP([[1]]), 400, "item 0"),
    (STP([[1, 2, 3]]), 400, "item 0"),
    (STP([[256, 1]]), 400, "item 0"),
    (STP([[-1, 1]]), 400, "item 0"),
    (STP([[1, 1 << 56]]), 400, "item 0"),
    (STP([[True, 1]]), 400, "item 0"),
    (STP([["1", 1]]), 400, "item 0"),
]


@pytest.mark.parametrize("payload, command, expected", KDC_ASKED)
def test_kdc_get_keys(kdc, client, payload, command, expected):
    got_command, value = get_keys(client, kdc, payload)
    assert got_command == command
    if isinstance(expected, str):
        assert expected in value["message"]
        assert not any(k.key.hex() in value["message"] for k in KEYS)
    else:
        assert value == expected


def test_kdc_by_id_follows_the_askers_verified_domain(kdc, ids):
    # The same question by id, asked by the key's owner and by another node.
    asked = STP([[1, 10], [1, 20]])
    with Client(ids[OTHER]) as other:
        assert get_keys(other, kdc, asked) == (200, [entry(KEYS[1])])
    with Client(ids[ME]) as me:
        assert get_keys(me, kdc, asked) == (200, [entry(KEYS[0])])
    # A client claiming another name than its certificate's gains nothing.
    with Client(ids[ME], domain=OTHER) as liar:
        try:
            command, value = get_keys(liar, kdc, asked)
        except RuntimeError:
            return  # refused at the handshake
        assert value != [entry(KEYS[1])]


@pytest.mark.parametrize("method, route", [("post", "api"), ("get", "qz:net")])
def test_kdc_only_get_on_the_api_route(kdc, client, method, route):
    command, _ = get_keys(client, kdc, STP([ME]), method=method, route=route)
    assert command not in (200, True)


def test_kdc_logs_ids_never_keys(ids, client, tmp_path):
    log = tmp_path / "kdc.log"
    with open(log, "w") as out, kdc_app(KEYS, log=out).serve(ids[KDC]) as server:
        get_keys(client, server, STP([ME, [1, 20], [252, 30]]))
        get_keys(client, server, STP([[1]]))
    text = log.read_text()
    assert f"getKeys from {ME}" in text and "[1, 20]: refused" in text and "bad request" in text
    assert not any(k.key.hex() in text or repr(k.key) in text for k in KEYS)
    assert "key=" not in repr(KEYS[0])


def test_key_file_round_trip_is_private(tmp_path):
    keys = [new_key(ME, 1), new_key(LAYER, 252, 5)]
    path = tmp_path / "keys.json"
    write_keys(path, keys)
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert read_keys(path) == keys
    assert len({k.key for k in keys}) == 2 and all(len(k.key) == 32 for k in keys)
    os.chmod(path, 0o644)
    with pytest.raises(KeyFileError, match="mode must be 0600"):
        read_keys(path)


@pytest.mark.parametrize("entry_doc", [
    {"domain": ME, "kt": 1, "id": 1, "key": "00" * 31},
    {"domain": ME, "kt": 256, "id": 1, "key": "00" * 32},
    {"domain": ME, "kt": 1, "id": 1 << 56, "key": "00" * 32},
    {"domain": "", "kt": 1, "id": 1, "key": "00" * 32},
    {"domain": ME, "kt": 1, "id": 1, "key": "zz" * 32},
    {"domain": ME, "kt": True, "id": 1, "key": "00" * 32},
])
def test_bad_key_file_entries_never_quote_the_key(tmp_path, entry_doc):
    path = tmp_path / "keys.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"keys": [{"domain": ME, "kt": 1, "id": 2, "key": "ab" * 32}, entry_doc]}, f)
    with pytest.raises(KeyFileError, match="entry 1") as e:
        read_keys(path)
    assert "ab" * 32 not in str(e.value) and entry_doc["key"] not in str(e.value)


# ---- Planner ---------------------------------------------------------------


PLAN = {LAYER: {"ring": 4, "version": 3, "nodes": [
    {"slot": 0, "addr": "127.0.0.1:7001", "s": 100, "kid": 30, "kt": 252},
    {"slot": 2, "addr": "[::1]:7002", "s": 9800, "kid": 31, "kt": 253},
]}}


@pytest.mark.parametrize("addr, nid", [
    ("127.0.0.1:7001", bytes(10) + b"\xff\xff\x7f\x00\x00\x01\x1b\x59"),
    ("[::1]:443", bytes(15) + b"\x01\x01\xbb"),
    ("10.1.2.3:65535", bytes(10) + b"\xff\xff\x0a\x01\x02\x03\xff\xff"),
])
def test_node_ids(addr, nid):
    assert node_id(addr) == nid and len(nid) == 18
    assert parse_node_id(nid) == addr


@pytest.fixture(scope="module")
def planner(ids):
    with planner_app(PLAN, log=open(os.devnull, "w")).serve(ids[PLANNER]) as server:
        yield server


def allow(client, server, payload, method="allow"):
    resp = client.send(Request(f"qz://{PLANNER}/o", route="api", method=method, payload=payload), to=server.addr)
    return resp.command, payload_value(resp)


def model(value):
    return DMP(1, "DataModels.ModelAllowO", value)


LAYER_ANSWER = [{0: {"id": node_id("127.0.0.1:7001"), "s": 100, "kid": 30, "kt": 252},
                 2: {"id": node_id("[::1]:7002"), "s": 9800, "kid": 31, "kt": 253}}, 4, 3]

PLANNER_ASKED = [
    (model({"layers": [LAYER], "versions": {LAYER: 3}}), 200,
     {"awl_list": {LAYER: LAYER_ANSWER}, "denied": [], "warming": []}),
    (model({"layers": [LAYER]}), 200, {"awl_list": {LAYER: LAYER_ANSWER}, "denied": [], "warming": []}),
    (STP({"layers": [LAYER], "versions": {}}), 200, {"awl_list": {LAYER: LAYER_ANSWER}, "denied": [], "warming": []}),
    (model({"layers": ["nope~test", LAYER], "versions": {}}), 200,
     {"awl_list": {LAYER: LAYER_ANSWER}, "denied": ["nope~test"], "warming": []}),
    (model({"layers": [], "versions": {}}), 200, {"awl_list": {}, "denied": [], "warming": []}),
    (None, 400, "no payload"),
    (b"\x00\xff", 400, "no container"),
    (ITP(2, b"x"), 400, "holding a map"),
    (model([LAYER]), 400, "holding a map"),
    (model({"versions": {}}), 400, "layers must be"),
    (model({"layers": LAYER}), 400, "layers must be"),
    (model({"layers": [LAYER, 3]}), 400, "layers must be"),
    (model({"layers": [LAYER], "versions": {LAYER: -1}}), 400, "versions must"),
    (model({"layers": [LAYER], "versions": [3]}), 400, "versions must"),
    (model({"layers": ["x"] * 1025}), 400, "more than 1024 layers"),
]


@pytest.mark.parametrize("payload, command, expected", PLANNER_ASKED)
def test_planner_allow(planner, client, payload, command, expected):
    got_command, value = allow(client, planner, payload)
    assert got_command == command
    if isinstance(expected, str):
        assert expected in value["message"]
    else:
        assert value == expected


def test_planner_answers_only_allow(planner, client):
    command, _ = allow(client, planner, model({"layers": [LAYER]}), method="get")
    assert command not in (200, True)


def test_planner_reads_a_changed_scores_file(ids, client, tmp_path):
    path = tmp_path / "planner.json"
    path.write_text(json.dumps({"layers": PLAN}))
    with planner_app(path, log=open(os.devnull, "w")).serve(ids[PLANNER]) as server:
        asked = model({"layers": [LAYER]})
        assert allow(client, server, asked)[1]["awl_list"][LAYER][0][2]["s"] == 9800
        changed = json.loads(json.dumps(PLAN))
        changed[LAYER]["nodes"][1]["s"] = 50
        path.write_text(json.dumps({"layers": changed, "pad": " " * 10}))
        assert allow(client, server, asked)[1]["awl_list"][LAYER][0][2]["s"] == 50
        path.write_text("{broken")  # a bad edit keeps the last good scores
        assert allow(client, server, asked)[1]["awl_list"][LAYER][0][2]["s"] == 50


@pytest.mark.parametrize("node, fragment", [
    ({"slot": 0, "addr": "127.0.0.1:1", "s": 1, "kid": 1, "kt": 254}, "node 0"),
    ({"slot": 0, "addr": "127.0.0.1:1", "s": 65536, "kid": 1, "kt": 252}, "node 0"),
    ({"slot": 0, "addr": "localhost:1", "s": 1, "kid": 1, "kt": 252}, "node 0"),
    ({"slot": -1, "addr": "127.0.0.1:1", "s": 1, "kid": 1, "kt": 252}, "node 0"),
    ({"slot": 0, "addr": "127.0.0.1:1", "s": 1, "kid": 1 << 56, "kt": 252}, "node 0"),
])
def test_bad_plans(node, fragment):
    with pytest.raises(PlanError, match=fragment):
        check_plan({"layers": {LAYER: {"ring": 1, "nodes": [node]}}})
    with pytest.raises(PlanError, match="node 1"):  # a slot given twice
        check_plan({"layers": {LAYER: {"ring": 1, "nodes": [PLAN[LAYER]["nodes"][0]] * 2}}})


# ---- Layer nodes, rgate and origin shield ------------------------------------------


def test_layer_node(ids, client):
    with layer_app("l7").serve(ids[LAYER]) as server:
        resp = client.request(f"qz://{LAYER}/hello/x", to=server.addr)
    assert payload_value(resp) == {"greeting": "hello, x", "layer node": "l7", "asked by": ME}
    assert "09" * 32 not in repr(NodeKeys(inbound=[((252, 77), bytes([9]) * 32)]))


@pytest.fixture(scope="module")
def named(ids, kdc):
    """A DNS node and a target node, and relays that find the target by name;
    the deployment is put back afterwards."""
    target = layer_app("target")
    saved = _qzserver.deployment()
    with target.serve(ids[TARGET]) as t:
        zone = {TARGET: t.addr, KDC: kdc.addr}
        import tempfile

        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "zone.json")
            with open(path, "w") as f:
                json.dump(zone, f)
            with zone_app(path).serve(ids[DNS]) as dns:
                _qzserver.set_deployment(core_dns_domain=DNS, core_dns_addr=dns.addr, allow_loopback=True,
                                         origin_shield_domain=SHIELD)
                try:
                    with rgate_app(RGATE).serve(ids[RGATE]) as rgate, shield_app(SHIELD).serve(ids[SHIELD]) as shield:
                        yield rgate, shield
                finally:
                    _qzserver.set_deployment(**saved)


def inner(url=f"qz://{TARGET}/hello/you", **kw):
    return Request(url, **kw).head_bytes()


HELLO = {"greeting": "hello, you", "layer node": "target", "asked by": "*~rgate.test"}

# (cookies, expected command, expected answer or a fragment of the message)
RGATE_ASKED = [
    ({"header": inner(), "ri": 1, "h": 5}, True, HELLO),
    ({"header": inner(), "ri": -3, "h": (1 << 64) - 1, "layer_routing_key": "k"}, True, HELLO),
    ({"header": inner(), "ri": 1, "h": 5, "layer_routing_key": b"\x01"}, True, HELLO),
    ({"ri": 1, "h": 5}, 400, "cookie header"),
    ({"header": "text", "ri": 1, "h": 5}, 400, "cookie header"),
    ({"header": b"", "ri": 1, "h": 5}, 400, "cookie header"),
    ({"header": b"\xff\x00garbage", "ri": 1, "h": 5}, 400, "no request head"),
    ({"header": inner(), "h": 5}, 400, "cookie ri"),
    ({"header": inner(), "ri": 1, "h": "5"}, 400, "cookie h"),
    ({"header": inner(), "ri": True, "h": 5}, 400, "cookie ri"),
    ({"header": inner("qz://x~rgate.test/out/rcms"), "ri": 1, "h": 5}, 400, "aimed at this relay"),
    ({"header": inner("qz://nobody~test/hello/you"), "ri": 1, "h": 5}, 502, "nobody~test"),
]


@pytest.mark.parametrize("cookies, command, expected", RGATE_ASKED)
def test_rgate(named, client, cookies, command, expected):
    rgate, _ = named
    resp = client.send(Request("qz://*~rgate.test/out/rcms", route="api", method="post", cookies=cookies),
                       to=rgate.addr)
    check_relayed(resp, command, expected)


def check_relayed(resp, command, expected):
    value = payload_value(resp)
    if command == 502 and resp.command == 502 and "not available" in value.get("error", ""):
        pytest.skip(f"the node cannot call out: {value['error']}")
    assert resp.command == command
    if command == 502:
        assert expected in value["asked"] and value["error"]
    elif isinstance(expected, str):
        assert expected in value["message"]
    else:
        assert value == expected


def test_rgate_passes_the_payload_and_the_inner_answer(named, client):
    rgate, _ = named
    resp = client.send(Request("qz://*~rgate.test/out/rcms", route="api", method="post", payload=STP("ignored"),
                               cookies={"header": inner(f"qz://{TARGET}/nothing/here"), "ri": 1, "h": 1}),
                       to=rgate.addr)
    assert resp.command_text == "qz:app:404"  # the target's own answer comes back as it was


SHIELD_ASKED = [
    ([("header", inner())], True, dict(HELLO, **{"asked by": SHIELD})),
    ([("a", 1), ("header", inner(cookies={"a": 1}))], True, dict(HELLO, **{"asked by": SHIELD})),
    ([], 400, "cookie header"),
    ([("header", 7)], 400, "cookie header"),
    ([("header", b"\x00\x00")], 400, "no request head"),
    ([("header", inner(f"qz://{SHIELD}/r"))], 400, "aimed at this relay"),
    ([("header", inner("qz://nobody~test/x"))], 502, "nobody~test"),
]


@pytest.mark.parametrize("cookies, command, expected", SHIELD_ASKED)
def test_shield(named, client, cookies, command, expected):
    _, shield = named
    resp = client.send(Request(f"qz://{SHIELD}/r", route="api", method="post", cookies=cookies), to=shield.addr)
    check_relayed(resp, command, expected)


def test_native_client_through_the_shield(named, ids):
    _, shield = named
    me = ids[ME]
    c = NativeClient.new_real(ME, me.signing_key, me.cert, me.ca_pub, bytes(32), 1)
    data = c.request_to_qz(shield.addr, SHIELD, Request(f"qz://{TARGET}/hello/you").to_bytes(), 10.0)
    from qzpyserver.objects import Response

    resp = Response.from_bytes(data)
    assert resp.command is True
    assert payload_value(resp) == dict(HELLO, **{"asked by": SHIELD})


@pytest.mark.parametrize("layer_key, reached", [(KEYS[2].key, True), (bytes(32), False)])
def test_type1_to_a_layer_node_with_the_kdcs_key(named, ids, client, layer_key, reached):
    # The caller fetches the layer's key by domain from the KDC and hands
    # shakes type 1 with it; the layer node holds its key from the start.
    caller = App()

    @caller.get("/go")
    async def go(req):
        try:
            answer = await req.fetch(f"qz://{LAYER}/hello/t1", to=(layer.addr, LAYER), timeout=4.0)
        except FetchError as e:
            return {"error": str(e)}
        return payload_value(answer)

    keys = NodeKeys(kdc_domain=KDC, enctype_policy=[(LAYER, 1), ("**", 2)])
    with layer_app("l9", keys=NodeKeys(inbound=[(KEYS[2].key_id, layer_key)])).serve(ids[LAYER]) as layer, \
            caller.serve(ids[ME], keys=keys) as node:
        value = payload_value(client.request(f"qz://{ME}/go", to=node.addr, timeout=10.0))
    if reached:
        assert value == {"greeting": "hello, t1", "layer node": "l9", "asked by": ME}
    else:
        assert "error" in value and layer_key.hex() not in value["error"]
