"""The DNS node (asked over the network as a resolver asks it), its zone
files, and the development network of processes."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from qzpyserver import Client, NativeClient, devca, devnet, payload_value
from qzpyserver.deployment import read_deployment, write_deployment
from qzpyserver.dns_node import DEFAULT_TTL, Record, Zone, ZoneError, parse_zone, read_zone, write_zone, zone_app
from qzpyserver.kdc_node import read_keys
from qzpyserver.objects import DMP, ITP, STP, Request
from qzpyserver.planner_node import read_plan

DNS = "dns~test.dns.qz"
ZONE = {"a~test": "127.0.0.1:7001", "v6~test": {"addr": "[::1]:443", "ttl": 0}, "007": "10.0.0.7:7"}


@pytest.fixture(scope="module")
def ids():
    return {d: devca.make_test_identity(d) for d in (DNS, "me~test")}


@pytest.fixture(scope="module")
def dns(ids, tmp_path_factory):
    path = tmp_path_factory.mktemp("dns") / "zone.json"
    path.write_text(json.dumps(ZONE))
    zone = Zone(path)
    with zone_app(zone).serve(ids[DNS]) as server:
        yield server, zone


@pytest.fixture(scope="module")
def client(ids):
    with Client(ids["me~test"]) as c:
        yield c


def ask(client, server, query, payload, method="get"):
    url = f"qz://{DNS}/getIp" + (f"?d={query}" if query is not None else "")
    resp = client.send(Request(url, route="api", method=method, payload=payload), to=server.addr)
    return resp.command, payload_value(resp)


# (name in the query or None, payload, expected command, expected map or a fragment of the message)
ASKED = [
    ("a~test", STP("a~test"), 200, {"ip": "127.0.0.1", "port": 7001, "ttl": DEFAULT_TTL}),
    ("v6~test", STP("v6~test"), 200, {"ip": "::1", "port": 443, "ttl": 0}),
    ("a~test", DMP(1, "Name", "a~test"), 200, {"ip": "127.0.0.1", "port": 7001, "ttl": DEFAULT_TTL}),
    ("a~test", None, 200, {"ip": "127.0.0.1", "port": 7001, "ttl": DEFAULT_TTL}),  # the query alone
    (None, STP("a~test"), 200, {"ip": "127.0.0.1", "port": 7001, "ttl": DEFAULT_TTL}),  # the payload alone
    # The node types the query ("007" reads as 7); the payload keeps the text.
    ("007", STP("007"), 200, {"ip": "10.0.0.7", "port": 7, "ttl": DEFAULT_TTL}),
    ("nobody~test", STP("nobody~test"), 404, "unknown name nobody~test"),
    ("A~TEST", STP("A~TEST"), 404, "unknown name A~TEST"),  # names are exact
    ("a~test", STP("v6~test"), 400, "differ"),
    ("a~test", STP(7001), 400, "holding the name as a string"),
    ("a~test", STP(["a~test"]), 400, "holding the name as a string"),
    ("a~test", STP({"d": "a~test"}), 400, "holding the name as a string"),
    ("a~test", b"a~test", 400, "holding the name as a string"),  # not a container
    ("a~test", ITP(2, b"a~test"), 400, "holding the name as a string"),
    (None, None, 400, "no name"),
    ("1.5", None, 400, "not text"),
]


@pytest.mark.parametrize("query, payload, command, expected", ASKED)
def test_get_ip(dns, client, query, payload, command, expected):
    got_command, value = ask(client, dns[0], query, payload)
    assert got_command == command
    if isinstance(expected, dict):
        assert value == expected
    else:
        assert expected in value["message"]


def test_only_get_on_the_api_route(dns, client):
    server, _ = dns
    assert ask(client, server, "a~test", STP("a~test"), method="post")[0] == "qz:app:405"
    resp = client.send(Request(f"qz://{DNS}/getIp?d=a~test", payload=STP("a~test")), to=server.addr)
    assert resp.command == "qz:app:404"  # route "qz:net"


def test_zone_changes_reach_a_running_node(ids, client, tmp_path):
    path = tmp_path / "zone.toml"
    write_zone(path, {"a~test": "127.0.0.1:1"})
    with zone_app(path).serve(ids[DNS]) as server:
        assert ask(client, server, "b~test", STP("b~test"))[0] == 404
        write_zone(path, {"a~test": "127.0.0.1:1", "b~test": "127.0.0.1:2"})
        assert ask(client, server, "b~test", STP("b~test")) == (200, {"ip": "127.0.0.1", "port": 2, "ttl": 60})
        path.write_text("this is = = not toml")  # a broken edit keeps the last good zone
        assert ask(client, server, "b~test", STP("b~test"))[0] == 200
        path.unlink()
        assert ask(client, server, "a~test", STP("a~test"))[0] == 200


def test_native_resolver_reads_the_answers(dns, ids):
    server, _ = dns
    c = NativeClient.new_real("me~test", ids["me~test"].signing_key, ids["me~test"].cert, ids["me~test"].ca_pub,
                              bytes(32), 1)
    try:
        c.set_dns(DNS, server.addr)
    except RuntimeError as e:
        if "not available" in str(e):
            pytest.skip(f"the installed native module does not resolve names yet: {e}")
        raise
    assert c.resolve("a~test", 5.0) == "127.0.0.1:7001"
    assert c.resolve("v6~test", 5.0) == "[::1]:443"
    with pytest.raises(RuntimeError, match="dns resolve 'nobody~test': dns server refused: qz:error:404"):
        c.resolve("nobody~test", 5.0)


RESOLVE = """
import json, sys
import qzpyserver
from qzpyserver import NativeClient, load_identity

state, custom, names = sys.argv[1], sys.argv[2] or None, sys.argv[3:]
qzpyserver.load_deployment(state + "/deployment.toml")
me = load_identity(state + "/me", state + "/ca")
c = NativeClient.new_real("me~test", me.signing_key, me.cert, me.ca_pub, bytes(32), 1, custom)
out = []
for name in names:
    try:
        out.append(c.resolve(name, 5.0))
    except RuntimeError as e:
        out.append(str(e))
print(json.dumps(out))
"""


@pytest.mark.skipif(not devnet.deployment_supported(), reason="the installed native module has no set_deployment yet")
@pytest.mark.parametrize("custom, expected", [
    (None, ["127.0.0.1:1001", "127.0.0.1:1002"]),
    # System names go to the custom node, found through the core node first.
    ("custom~test.dns.qz", ["127.0.0.1:1001", "127.0.0.1:2002"]),
    ("gone~test.dns.qz", ["dns resolve 'plain~test': dns server refused: qz:error:404",
                          "dns resolve 'sys~test.kdc.qz': dns server refused: qz:error:404"]),
])
def test_core_and_custom_dns_nodes(tmp_path, custom, expected):
    # In a process of its own: a deployment stays for the process's lifetime.
    devca.init_ca(tmp_path / "ca")
    devca.issue_to_files(tmp_path / "ca", "me~test", 1, tmp_path / "me")
    ca = devca.load_ca(tmp_path / "ca")
    core_zone, custom_zone = tmp_path / "core.toml", tmp_path / "custom.toml"
    write_zone(custom_zone, {"sys~test.kdc.qz": "127.0.0.1:2002"})
    write_zone(core_zone, {})
    with zone_app(custom_zone).serve(devca.make_test_identity("custom~test.dns.qz", ca=ca)) as custom_node, \
            zone_app(core_zone).serve(devca.make_test_identity(DNS, ca=ca)) as core:
        write_zone(core_zone, {"custom~test.dns.qz": custom_node.addr, "plain~test": "127.0.0.1:1001",
                               "sys~test.kdc.qz": "127.0.0.1:1002"})
        write_deployment(tmp_path / "deployment.toml", core_dns_domain=DNS, core_dns_addr=core.addr,
                         allow_loopback=True)
        got = subprocess.run([sys.executable, "-c", RESOLVE, str(tmp_path), custom or "", "plain~test",
                              "sys~test.kdc.qz"], capture_output=True, text=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert json.loads(got.stdout) == expected


# ---- Zone files ---------------------------------------------------------------


@pytest.mark.parametrize("entry, fragment", [
    ("127.0.0.1", "bad address '127.0.0.1'"),
    ("127.0.0.1:0", "port must be 1..65535"),
    ("localhost:80", "bad address 'localhost:80'"),
    ("::1:80", "bad address '::1:80'"),
    (8080, "must be a string"),
    ({"ttl": 5}, "missing addr"),
    ({"addr": "127.0.0.1:80", "ttl": -1}, "ttl must be a non-negative integer"),
    ({"addr": "127.0.0.1:80", "ttl": True}, "ttl must be a non-negative integer"),
    ({"addr": "127.0.0.1:80", "ttl": 1.5}, "ttl must be a non-negative integer"),
    ({"addr": "127.0.0.1:80", "port": 80}, "unknown key port"),
])
def test_bad_zone_entry_names_the_name(entry, fragment):
    with pytest.raises(ZoneError) as e:
        parse_zone({"x~test": entry}, "z.toml")
    assert str(e.value).startswith("z.toml: x~test: ") and fragment in str(e.value)


@pytest.mark.parametrize("name, text", [("z.toml", "a = "), ("z.json", "{"), ("z.json", "[1]")])
def test_unreadable_zone_file(tmp_path, name, text):
    (tmp_path / name).write_text(text)
    with pytest.raises(ZoneError, match=name):
        read_zone(tmp_path / name)


def test_zone_file_round_trip(tmp_path):
    records = {"a~test": "127.0.0.1:7001", 'odd "name"': Record("::1", 9, 5), "z": Record("10.0.0.1", 1, 0)}
    write_zone(tmp_path / "z.toml", records)
    assert read_zone(tmp_path / "z.toml") == {"a~test": Record("127.0.0.1", 7001), 'odd "name"': Record("::1", 9, 5),
                                               "z": Record("10.0.0.1", 1, 0)}


# ---- The development network ----------------------------------------------------


@pytest.mark.parametrize("name", ["dns", "cli", "kdc", "planner", "l2", "rgate", "shield", "kdc_keys", "A", "a b",
                                  "-a", "", "x" * 33])
def test_bad_node_names(tmp_path, name):
    with pytest.raises(devnet.DevnetError, match="bad node name"):
        devnet.up(tmp_path, {name: "qzpyserver.devnet_apps:node_a"})
    assert not list(tmp_path.iterdir())  # refused before anything is made


def run_cli(*args):
    env = dict(os.environ)
    env.pop("QZ_DEPLOYMENT", None)
    return subprocess.run([sys.executable, "-m", "qzpyserver", *args], capture_output=True, text=True, timeout=120,
                          env=env)


def pids_of(state):
    return {p.stem: json.loads(p.read_text())["pid"] for p in state.glob("*.pid")}


def port(addr):
    return int(addr.rpartition(":")[2])


def processes_naming(state):
    """Pids of the processes whose command line names the state directory."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if str(state).encode() in f.read() and alive(int(entry)):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


SERVICES = {"kdc": "kdc~devnet", "planner": "planner.1~devnet", "l1": "layer~devnet", "l2": "layer~devnet",
            "l3": "layer~devnet", "rgate": "*~rgate.devnet", "shield": "shield~devnet"}
APPS = {"a": "a~devnet", "b": "b~devnet", "c": "c~devnet"}


def test_devnet_up_ask_down(tmp_path):
    state = tmp_path / "net"
    got = run_cli("devnet", "up", "--dir", str(state))
    try:
        assert got.returncode == 0, got.stderr
        pids = pids_of(state)
        assert set(pids) == {"dns", *SERVICES, *APPS} and all(alive(p) for p in pids.values())
        assert sorted(processes_naming(state)) == sorted(pids.values())
        nodes = devnet.status(state)
        assert {n: (v.domain, v.pid) for n, v in nodes.items()} == {
            "dns": (devnet.DNS_DOMAIN, pids["dns"]), **{n: (d, pids[n]) for n, d in {**SERVICES, **APPS}.items()}}
        for node in nodes.values():
            assert f"{node.domain}  " in got.stdout and node.addr in got.stdout
        assert "request 'qz://a~devnet/hello/you'" in got.stdout

        # Every name once; the layer's name leads to its first node.
        assert read_zone(state / "zone.toml") == {
            d: Record("127.0.0.1", port(nodes[n].addr))
            for n, d in {**SERVICES, **APPS}.items() if n not in ("l2", "l3")}
        common = {"core_dns_domain": devnet.DNS_DOMAIN, "core_dns_addr": nodes["dns"].addr, "allow_loopback": True,
                  "planner_suffix": "devnet", "rgate_domain": "rgate.devnet", "origin_shield_domain": "shield~devnet",
                  "use_planner": True}
        assert read_deployment(state / "deployment.toml") == dict(common, use_rgate=False)
        assert read_deployment(state / "deployment-rgate.toml") == dict(common, use_rgate=True)
        with open(f"/proc/{pids['b']}/cmdline") as f:
            assert f"--deployment\0{state / 'deployment-rgate.toml'}\0" in f.read()

        # Keys: private, one per app node and one layer key per layer node,
        # and the planner names the layer nodes with those keys.
        assert os.stat(state / "kdc_keys.json").st_mode & 0o777 == 0o600
        keys = read_keys(state / "kdc_keys.json")
        assert sorted((k.domain, k.key_type) for k in keys) == sorted(
            [(d, 1) for d in APPS.values()] + [("layer~devnet", 252), ("layer~devnet", 253), ("layer~devnet", 252)])
        layer = read_plan(state / "planner.json")["layer~devnet"]
        assert {(n["name"], n["addr"], (n["kt"], n["kid"])) for n in layer["nodes"]} == {
            (n, nodes[n].addr, k.key_id) for n in ("l1", "l2", "l3")
            for k in keys if k.key_id == next((x["kt"], x["kid"]) for x in layer["nodes"] if x["name"] == n)}
        assert sum(n["s"] >= 9500 for n in layer["nodes"]) == 1 and layer["ring"] == 3
        for k in keys:
            assert k.key.hex() not in got.stdout + got.stderr
            assert not any(k.key.hex() in (state / f"{n}.log").read_text() for n in pids)

        again = run_cli("devnet", "up", "--dir", str(state))
        assert again.returncode == 1 and "are running; run devnet down first" in again.stderr
        shown = run_cli("devnet", "status", "--dir", str(state))
        assert shown.returncode == 0 and shown.stdout.count(" running as ") == len(pids)

        with devnet.client(state) as cli:
            resp = cli.send(Request(f"qz://{devnet.DNS_DOMAIN}/getIp?d=b~devnet", route="api",
                                    payload=STP("b~devnet")), to=nodes["dns"].addr)
            assert (resp.command, payload_value(resp)) == (200, {"ip": "127.0.0.1", "port": port(nodes["b"].addr),
                                                                 "ttl": DEFAULT_TTL})
            # The services answer where the zone says.
            resp_keys = cli.send(Request("qz://kdc~devnet/api/sys/server/keys", route="api",
                                         payload=STP(["cli~devnet"])), to=nodes["kdc"].addr)
            resp_layer = cli.request("qz://layer~devnet/hello/me", to=nodes["l3"].addr)
            resp = cli.request("qz://a~devnet/ask/b~devnet/you", to=nodes["a"].addr)
            resp_t1 = cli.request("qz://a~devnet/ask/c~devnet/you", to=nodes["a"].addr)
    finally:
        down = run_cli("devnet", "down", "--dir", str(state))
    assert down.returncode == 0, down.stderr
    assert sorted(down.stdout.split("\n")) == sorted(["", *(f"  {n}: stopped" for n in pids)])
    assert not any(alive(p) for p in pids.values())
    assert pids_of(state) == {}
    assert run_cli("devnet", "down", "--dir", str(state)).stdout == f"no nodes in {state}\n"
    assert run_cli("devnet", "status", "--dir", str(state)).returncode == 1

    assert (resp_keys.command, payload_value(resp_keys)) == (200, [])  # the client has no key
    assert payload_value(resp_layer) == {"greeting": "hello, me", "layer node": "l3", "asked by": "cli~devnet"}
    # A's handler called B by name, through the DNS node.
    value = payload_value(resp)
    assert value["asked"] == "qz://b~devnet/hello/you"
    if resp.command == 502 and "not available" in value["error"]:
        pytest.skip(f"node A cannot call out yet: {value['error']}")
    assert resp.command is True
    assert value["answer"] == {"greeting": "hello, you", "served by": "b~devnet", "asked by": "a~devnet"}
    # And C with a type-1 handshake: both ends took their keys from the KDC.
    assert (resp_t1.command, payload_value(resp_t1)["answer"]) == (
        True, {"greeting": "hello, you", "served by": "c~devnet", "asked by": "a~devnet"})
    kdc_log = (state / "kdc.log").read_text()
    assert "getKeys from a~devnet: c~devnet: found" in kdc_log
    c_key = next(k for k in keys if k.domain == "c~devnet")
    assert f"getKeys from c~devnet: [{c_key.key_type}, {c_key.id}]: found" in kdc_log


def test_failed_up_leaves_nothing_running(tmp_path):
    state = tmp_path / "net"
    got = run_cli("devnet", "up", "--dir", str(state), "--node", "b=qzpyserver.devnet_apps:node_b",
                  "--node", "x=nomodule:app")
    assert got.returncode == 1
    assert "error: node x exited with 1:" in got.stderr and "cannot import nomodule" in got.stderr
    assert pids_of(state) == {}
    assert processes_naming(state) == []


def test_down_never_signals_a_process_it_did_not_start(tmp_path):
    # A pid file whose pid now belongs to another process: its start time differs.
    other = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        (tmp_path / "a.pid").write_text(json.dumps({"name": "a", "domain": "a~devnet", "addr": "127.0.0.1:1",
                                                    "pid": other.pid, "start": 1, "app": "x:y"}))
        (tmp_path / "b.pid").write_text("not json")
        assert devnet.status(tmp_path) == {"a": None, "b": None}
        assert devnet.down(tmp_path, grace=0) == {"a": "not running", "b": "not running"}
        assert other.poll() is None
        assert not list(tmp_path.glob("*.pid"))
    finally:
        other.send_signal(signal.SIGKILL)
        other.wait()




def layer_answer(cli, node, key):
    """(layer node, asker) of the answer, or the error text."""
    value = payload_value(cli.request(f"qz://{node.domain}/layer/{key}", to=node.addr, timeout=15.0))
    answer = value.get("answer")
    return (answer["layer node"], answer["asked by"]) if answer else value["error"]


def test_layer_requests_through_the_planner_and_the_rgate(tmp_path):
    state = tmp_path / "net"
    nodes = devnet.up(state)
    try:
        with devnet.client(state) as cli:
            # Requests that find the chosen node's layer key still on its way
            # from the KDC fail; they stop once the key is there.
            first = [layer_answer(cli, nodes["a"], "k0")]
            while not isinstance(first[-1], tuple) and "not prefetched" in first[-1] and len(first) < 50:
                time.sleep(0.1)
                first.append(layer_answer(cli, nodes["a"], "k0"))
            via_planner = {f"k{i}": layer_answer(cli, nodes["a"], f"k{i}") for i in range(1, 12)}
            via_rgate = layer_answer(cli, nodes["b"], "k0")
    finally:
        devnet.down(state)
    if "allow from a~devnet: layer~devnet" not in (state / "planner.log").read_text():
        assert first == [("l1", "a~devnet")]  # sent by name: the zone's node
        pytest.skip("the installed native module sends layer requests by name, not through the planner")
    assert isinstance(first[-1], tuple), first[-1]
    assert all(isinstance(v, tuple) and v[1] == "a~devnet" for v in via_planner.values()), via_planner
    assert {v[0] for v in via_planner.values()} | {first[-1][0]} == {"l1", "l3"}  # never the overloaded l2
    kdc_log = (state / "kdc.log").read_text()
    layer_ids = [k.key_id for k in read_keys(state / "kdc_keys.json") if k.domain == devnet.LAYER_DOMAIN]
    assert all(f"[{kt}, {kid}]: found" in kdc_log for kt, kid in layer_ids)
    # B's layer request went through the rgate, which asked the layer by name.
    assert via_rgate == ("l1", "*~rgate.devnet")
    assert "rgate: b~devnet -> qz://layer~devnet/hello/k0 (ri 1, h " in (state / "rgate.log").read_text()
