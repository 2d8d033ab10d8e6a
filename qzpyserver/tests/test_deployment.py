"""Deployment files: what is accepted, what is refused (naming the key), and
how they reach the native module and the command line."""

import json
import os
import subprocess
import sys
import textwrap
import tomllib

import pytest

import qzpyserver
from qzpyserver import _qzserver, devca
from qzpyserver.deployment import (FIELDS, DeploymentError, dump_deployment, load_deployment, read_deployment,
                                   write_deployment)

ALL = dict(core_dns_domain="dev~dns.qz", core_dns_addr="127.0.0.1:5353", allow_loopback=True,
           allow_unspecified=False, deny_private=True, deny_link_local=False, planner_suffix="planners.dev",
           rgate_domain="rgate.dev", origin_shield_domain="shield.dev", use_planner=False, use_rgate=True)

NATIVE = hasattr(_qzserver, "set_deployment")
needs_native = pytest.mark.skipif(not NATIVE, reason="the installed native module has no set_deployment yet")


@pytest.mark.parametrize("fields", [
    ALL,
    {},
    {"core_dns_addr": "[::1]:53"},
    {"deny_private": False},  # a table with one key
    {"rgate_domain": 'quote " backslash \\ tab \t é'},
])
def test_written_file_reads_back_the_same_fields(tmp_path, fields):
    path = tmp_path / "deployment.toml"
    write_deployment(path, **fields)
    assert read_deployment(path) == fields


def test_documented_example_parses():
    from qzpyserver import deployment

    doc = deployment.__doc__
    example = doc[doc.index("::\n") + 3:doc.index("Keys left out")]
    parsed = deployment.check_deployment(tomllib.loads(textwrap.dedent(example)))
    assert set(parsed) == set(FIELDS)


# (file text, fragment of the error)
REFUSED = [
    ('core_dns_domian = "x"\n', "unknown key core_dns_domian"),
    ("[egress]\nallow_multicast = true\n", "unknown key egress.allow_multicast"),
    ("allow_loopback = true\n", "unknown key allow_loopback"),  # belongs in [egress]
    ("[egress]\nuse_rgate = true\n", "unknown key egress.use_rgate"),  # belongs in [planner]
    ('[planner]\ncore_dns_domain = "x"\n', "unknown key planner.core_dns_domain"),
    ("[dns]\nx = 1\n", "unknown key dns"),
    ("egress = 1\n", "egress must be a table, not integer"),
    ("[egress]\nallow_loopback = 1\n", "egress.allow_loopback must be a boolean (true or false), not integer"),
    ('[egress]\ndeny_private = "true"\n', "egress.deny_private must be a boolean (true or false), not string"),
    ('[planner]\nuse_planner = "yes"\n', "planner.use_planner must be a boolean (true or false), not string"),
    ("core_dns_domain = 5\n", "core_dns_domain must be a string, not integer"),
    ("[planner]\nrgate_domain = true\n", "planner.rgate_domain must be a string, not boolean"),
    ("[planner]\norigin_shield_domain = [1]\n", "planner.origin_shield_domain must be a string, not array"),
    ('core_dns_domain = ""\n', "core_dns_domain must not be empty"),
    ('core_dns_addr = "127.0.0.1"\n', "core_dns_addr '127.0.0.1'"),
    ('core_dns_addr = "127.0.0.1:0"\n', "port must be 1..65535"),
    ('core_dns_addr = "127.0.0.1:65536"\n', "port must be 1..65535"),
    ('core_dns_addr = "127.0.0.1:\uff15\uff13"\n', "port must be 1..65535"),  # fullwidth digits
    ('core_dns_addr = "dns.example:53"\n', "core_dns_addr 'dns.example:53'"),
    ('core_dns_addr = "::1:53"\n', "core_dns_addr '::1:53'"),
    ('core_dns_addr = "[::1]53"\n', "expected [v6]:port"),
    ('core_dns_addr = "[1.2.3.4]:53"\n', "core_dns_addr '[1.2.3.4]:53'"),
    ("core_dns_domain = \n", "not valid TOML"),
]


@pytest.mark.parametrize("text, fragment", REFUSED)
def test_refused_file_names_the_key(tmp_path, text, fragment):
    path = tmp_path / "d.toml"
    path.write_text(text)
    with pytest.raises(DeploymentError) as e:
        read_deployment(path)
    assert fragment in str(e.value) and str(path) in str(e.value)


def test_missing_file_and_unknown_field_when_writing(tmp_path):
    with pytest.raises(DeploymentError, match="No such file"):
        read_deployment(tmp_path / "none.toml")
    with pytest.raises(DeploymentError, match="unknown key dns_addr"):
        dump_deployment(dns_addr="127.0.0.1:53")
    with pytest.raises(DeploymentError, match="allow_loopback must be a boolean"):
        dump_deployment(allow_loopback="yes")


@pytest.mark.parametrize("fields", [ALL, {"core_dns_domain": "x~dns.qz"}, {"use_planner": True}])
def test_load_passes_exactly_the_present_keys(tmp_path, monkeypatch, fields):
    calls = []
    monkeypatch.setattr(_qzserver, "set_deployment", lambda **kw: calls.append(kw), raising=False)
    path = tmp_path / "d.toml"
    write_deployment(path, **fields)
    assert qzpyserver.load_deployment(path) == fields
    assert calls == [fields]


def test_load_refuses_before_calling_the_native_module(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(_qzserver, "set_deployment", lambda **kw: calls.append(kw), raising=False)
    path = tmp_path / "d.toml"
    path.write_text('core_dns_domain = "x"\n[egress]\nallow_loopback = "no"\n')
    with pytest.raises(DeploymentError):
        load_deployment(path)
    assert calls == []


def test_load_without_native_support_says_why(tmp_path, monkeypatch):
    monkeypatch.delattr(_qzserver, "set_deployment", raising=False)
    path = tmp_path / "d.toml"
    write_deployment(path, allow_loopback=True)
    with pytest.raises(RuntimeError, match="no set_deployment"):
        load_deployment(path)


# ---- Command line ---------------------------------------------------------------


@pytest.fixture(scope="module")
def ids(tmp_path_factory):
    d = tmp_path_factory.mktemp("dep")
    devca.init_ca(d / "ca")
    devca.issue_to_files(d / "ca", "me~dep", 1, d / "me")
    devca.issue_to_files(d / "ca", "node~dep", 1, d / "node")
    (d / "bad.toml").write_text("[egress]\nallow_loopback = 1\n")
    return d


def run_cli(cwd, *args, env=None):
    return subprocess.run([sys.executable, "-m", "qzpyserver", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=60, env=env)


@pytest.mark.parametrize("how", ["flag", "env"])
@pytest.mark.parametrize("command", [
    ["request", "qz://node~dep/", "--to", "127.0.0.1:9", "--identity", "me", "--ca", "ca"],
    ["serve", "qzpyserver.devnet_apps:node_b", "--identity", "node", "--ca", "ca"],
])
def test_cli_refuses_a_bad_deployment_before_starting(ids, command, how):
    env = dict(os.environ)
    env.pop("QZ_DEPLOYMENT", None)
    if how == "flag":
        command = [*command, "--deployment", "bad.toml"]
    else:
        env["QZ_DEPLOYMENT"] = "bad.toml"
    got = run_cli(ids, *command, env=env)
    assert got.returncode == 1
    assert got.stderr == ("error: bad.toml: egress.allow_loopback must be a boolean (true or false), "
                          "not integer\n")
    assert got.stdout == ""


def test_cli_flag_wins_over_environment(ids, tmp_path):
    good = tmp_path / "good.toml"
    write_deployment(good, allow_loopback=True)
    env = dict(os.environ, QZ_DEPLOYMENT="bad.toml")
    got = run_cli(ids, "request", "qz://node~dep/", "--to", "127.0.0.1:9", "--identity", "me", "--ca", "ca",
                  "--deployment", str(good), "--timeout", "0", env=env)
    assert "must be a boolean" not in got.stderr
    if NATIVE:
        assert "handshake to 127.0.0.1:9 (node~dep) timed out" in got.stderr
    else:
        assert "no set_deployment" in got.stderr


@pytest.mark.skipif(not hasattr(_qzserver, "deployment"), reason="the installed native module has no deployment()")
@pytest.mark.parametrize("fields", [ALL, {"deny_private": True}])
def test_native_module_takes_every_field(tmp_path, fields):
    # In a process of its own: a deployment stays for the process's lifetime.
    path = tmp_path / "d.toml"
    write_deployment(path, **fields)
    code = ("import json, sys, qzpyserver; from qzpyserver import _qzserver; "
            "base = _qzserver.deployment(); qzpyserver.load_deployment(sys.argv[1]); "
            "print(json.dumps([base, _qzserver.deployment()]))")
    got = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert got.returncode == 0, got.stderr
    base, now = json.loads(got.stdout)
    assert now == base | fields


@needs_native
def test_request_by_name_through_the_deployment_dns_node(ids, tmp_path):
    # The client process finds B only through the DNS node the file names.
    from qzpyserver.devnet_apps import node_b
    from qzpyserver.dns_node import write_zone, zone_app

    ca_pub, ca_sk = devca.load_ca(ids / "ca")
    ident = lambda d: devca.make_test_identity(d, ca=(ca_pub, ca_sk))  # noqa: E731
    zone = tmp_path / "zone.toml"
    write_zone(zone, {})
    with zone_app(zone).serve(ident("dns~dep.dns.qz")) as dns, node_b.serve(ident("b~dep")) as b:
        write_zone(zone, {"b~dep": b.addr})
        dep = tmp_path / "d.toml"
        write_deployment(dep, core_dns_domain="dns~dep.dns.qz", core_dns_addr=dns.addr, allow_loopback=True)
        got = run_cli(ids, "request", "qz://b~dep/hello/dns", "--identity", "me", "--ca", "ca",
                      "--deployment", str(dep))
    assert (got.returncode, got.stderr) == (0, "")
    assert got.stdout == ("command: ok\n"
                          "payload: {'greeting': 'hello, dns', 'served by': 'b~dep', 'asked by': 'me~dep'}\n")
