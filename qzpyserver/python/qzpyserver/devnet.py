"""A development network on loopback: a DNS node, a KDC, a planner, three
layer nodes, a routing gateway (rgate), an origin shield and app nodes,
each a process of its own (``python -m qzpyserver serve``).

``up(state)`` keeps everything in the directory ``state``:

- ``ca/``: a development CA (made once, reused);
- ``NAME.cert``/``NAME.key``: the identities of every node and of a client
  ("cli");
- ``kdc_keys.json`` (mode 0600): the KDC's keys, made anew at each start:
  one for each app node's domain, and a layer key (type 252 or 253) for
  each layer node (see ``kdc_node``);
- ``planner.json``: the planner's static scores for the layer nodes, one of
  them overloaded (see ``planner_node``);
- ``zone.toml``: the names and addresses the DNS node serves;
- ``deployment.toml``: the DNS node's domain and address, egress that allows
  loopback, and the planner, rgate and shield names with ``use_planner``:
  every node is started with it, and so finds the others by name;
  ``deployment-rgate.toml`` is the same with ``use_rgate``, for node b;
- ``NAME.pid`` (JSON: pid, process start time, domain, address, app) and
  ``NAME.log`` (the node's output) of each running node.

``down(state)`` stops the nodes (SIGTERM, then SIGKILL after a grace
period) and removes the pid files. A pid file whose process has gone, or
whose pid now belongs to another process, is never signalled.
"""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Mapping, Optional, Union

from qzpyserver import _qzserver, devca
from qzpyserver.deployment import write_deployment
from qzpyserver.dns_node import ZONE_ENV, write_zone
from qzpyserver.identity import identity_domain, load_identity

if TYPE_CHECKING:
    from qzpyserver.client import Client

__all__ = ["DevnetError", "Node", "DNS_DOMAIN", "DNS_NAME", "CLIENT_NAME", "DEFAULT_NODES", "SERVICE_NODES",
           "KDC_DOMAIN", "PLANNER_DOMAIN", "LAYER_DOMAIN", "LAYER_NAMES", "RGATE_DOMAIN", "SHIELD_DOMAIN",
           "TYPE1_NODE", "node_domain", "layer_plan", "up", "down", "status", "client"]


def _core_dns_domain() -> str:
    # The network's own core DNS domain when the native module tells it;
    # either way the deployment file names it, and so every node asks there.
    # A constant serves as well when it cannot (the file carries the name).
    try:
        domain = _qzserver.deployment().get("core_dns_domain")
    except Exception:
        domain = None
    return domain if isinstance(domain, str) and domain else "devnet~dns.qz"


DNS_DOMAIN = _core_dns_domain()
DNS_NAME = "dns"
DNS_APP = "qzpyserver.dns_node:from_env"
CLIENT_NAME = "cli"
DEFAULT_NODES = {"a": "qzpyserver.devnet_apps:node_a", "b": "qzpyserver.devnet_apps:node_b",
                 "c": "qzpyserver.devnet_apps:node_c"}
# Node c is reached by node a with type-1 handshakes (keys from the KDC).
TYPE1_NODE = "c"
# Nodes whose layer requests go through the rgate instead of the planner.
RGATE_USERS = ("b",)
RCMS_ID = 1
PLANNER_SUFFIX = "devnet"
KDC_DOMAIN = "kdc~devnet"
PLANNER_DOMAIN = f"planner.{RCMS_ID}~{PLANNER_SUFFIX}"
LAYER_DOMAIN = "layer~devnet"
LAYER_NAMES = ("l1", "l2", "l3")
RGATE_DOMAIN = "rgate.devnet"
SHIELD_DOMAIN = "shield~devnet"
KDC_NAME, PLANNER_NAME, RGATE_NAME, SHIELD_NAME = "kdc", "planner", "rgate", "shield"
SERVICE_NODES = {KDC_NAME: "qzpyserver.kdc_node:from_env", PLANNER_NAME: "qzpyserver.planner_node:from_env",
                 **{n: "qzpyserver.devnet_apps:layer" for n in LAYER_NAMES},
                 RGATE_NAME: "qzpyserver.devnet_apps:rgate", SHIELD_NAME: "qzpyserver.devnet_apps:shield"}
_SERVICE_DOMAINS = {KDC_NAME: KDC_DOMAIN, PLANNER_NAME: PLANNER_DOMAIN, **{n: LAYER_DOMAIN for n in LAYER_NAMES},
                    RGATE_NAME: f"*~{RGATE_DOMAIN}", SHIELD_NAME: SHIELD_DOMAIN}
# Static load scores: l2 is overloaded (>= 9500), so the planner's
# choice avoids it.
LAYER_SCORES = {"l1": 1200, "l2": 9800, "l3": 400}
LAYER_KEY_TYPES = {"l1": 252, "l2": 253, "l3": 252}
APP_KEY_TYPE = 1
ZONE_FILE = "zone.toml"
DEPLOYMENT_FILE = "deployment.toml"
RGATE_DEPLOYMENT_FILE = "deployment-rgate.toml"
KEYS_FILE = "kdc_keys.json"
SCORES_FILE = "planner.json"
STATE_ENV = "QZ_DEVNET_STATE"
CERT_DAYS = 30
# A node's own stop: handlers in flight get this long.
NODE_GRACE = 2.0
_NAME = re.compile(r"[a-z0-9][a-z0-9-]{0,31}")
_RESERVED = {DNS_NAME, CLIENT_NAME, "ca", "zone", "deployment", "deployment-rgate", "kdc_keys", *SERVICE_NODES}


class DevnetError(RuntimeError):
    """The network could not be started or stopped as asked."""


@dataclass(frozen=True)
class Node:
    name: str
    domain: str
    addr: str
    pid: int
    app: str


def node_domain(name: str) -> str:
    if name == DNS_NAME:
        return DNS_DOMAIN
    return _SERVICE_DOMAINS.get(name) or f"{name}~devnet"


def _identity(state: Path, name: str, domain: str) -> devca.Identity:
    """The identity state/NAME.*, issued again when missing, expired or for
    another domain."""
    try:
        ident = load_identity(state / name, state / "ca")
        if identity_domain(ident) == domain:
            return ident
    except devca.DevCaError:
        pass
    devca.issue_to_files(state / "ca", domain, CERT_DAYS, state / name, force=True)
    return load_identity(state / name, state / "ca")


def _prepare(state: Path, names: list[str]) -> None:
    state.mkdir(parents=True, exist_ok=True)
    if not (state / "ca" / devca.CA_PUB_FILE).exists():
        devca.init_ca(state / "ca")
    for name in [DNS_NAME, CLIENT_NAME, *names]:
        _identity(state, name, node_domain(name))


def _free_ports(n: int) -> list[int]:
    # All probes stay open until each has its port, so the ports differ.
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def _start_time(pid: int) -> Optional[int]:
    """The process's start time in clock ticks (None when there is no such
    process); with the pid it names one process for good."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(b")") + 2:].split()
    if fields[0] == b"Z":
        _reap(pid)
        return None
    return int(fields[19])


def _reap(pid: int) -> None:
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass  # another process's child: its parent reaps it


def _pid_files(state: Path) -> dict[str, Path]:
    return {p.stem: p for p in sorted(state.glob("*.pid"))}


def _read_pid_file(path: Path) -> Optional[dict]:
    try:
        rec = json.loads(path.read_text())
        int(rec["pid"]), int(rec["start"])
        return rec
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _alive(rec: Optional[dict]) -> bool:
    return rec is not None and _start_time(int(rec["pid"])) == int(rec["start"])


def status(state: Union[str, os.PathLike]) -> dict[str, Optional[Node]]:
    """Each node with a pid file: its Node while its process runs, else None."""
    out: dict[str, Optional[Node]] = {}
    for name, path in _pid_files(Path(state)).items():
        rec = _read_pid_file(path)
        out[name] = (Node(name, rec["domain"], rec["addr"], rec["pid"], rec["app"])
                     if rec is not None and _alive(rec) else None)
    return out


def _log_tail(path: Path, lines: int = 15) -> str:
    try:
        text = path.read_text(errors="replace")
    except OSError:
        return ""
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def client(state: Union[str, os.PathLike], **kw) -> "Client":
    """A Client with the network's client identity (domain cli~devnet)."""
    from qzpyserver.client import Client

    state = Path(state)
    return Client(load_identity(state / CLIENT_NAME, state / "ca"), **kw)


def _answers(cli: "Client", node: Node, probe: str) -> bool:
    from qzpyserver.objects import STP, Request

    if node.name == DNS_NAME:
        req = Request(f"qz://{node.domain}/getIp?d={probe}", route="api", payload=STP(probe))
    else:
        req = Request(f"qz://{node.domain}/")
    try:
        cli.send(req, to=node.addr, timeout=1.0)  # any answer, a 404 too, means it serves
        return True
    except RuntimeError:
        return False


def _wait_ready(state: Path, procs: dict[str, subprocess.Popen], nodes: dict[str, Node], timeout: float) -> None:
    deadline = time.monotonic() + timeout
    probe = next((n for n in nodes if n != DNS_NAME), DNS_NAME)
    with client(state) as cli:
        for name, node in nodes.items():
            while not _answers(cli, node, node_domain(probe)):
                if procs[name].poll() is not None:
                    raise DevnetError(f"node {name} exited with {procs[name].returncode}:\n"
                                      f"{_log_tail(state / f'{name}.log')}")
                if time.monotonic() > deadline:
                    raise DevnetError(f"node {name} at {node.addr} did not answer within {timeout:g} s:\n"
                                      f"{_log_tail(state / f'{name}.log')}")


def layer_plan(addrs: Mapping[str, str], key_ids: Mapping[str, tuple[int, int]]) -> dict[str, dict]:
    """The planner's layers: the layer nodes in slots 0.. with their static
    scores and layer key ids."""
    nodes = [{"slot": i, "name": n, "addr": addrs[n], "s": LAYER_SCORES[n], "kt": key_ids[n][0],
              "kid": key_ids[n][1]} for i, n in enumerate(LAYER_NAMES)]
    return {LAYER_DOMAIN: {"ring": len(nodes), "version": 1, "nodes": nodes}}


def _write_services(state: Path, apps: Mapping[str, str], addrs: Mapping[str, str]) -> None:
    """Writes the KDC's keys (new each start), the planner's scores, the
    zone and both deployment files."""
    from qzpyserver.kdc_node import new_key, write_keys
    from qzpyserver.planner_node import write_plan

    keys = [new_key(node_domain(n), APP_KEY_TYPE) for n in apps if n not in SERVICE_NODES and n != DNS_NAME]
    layer_keys = {n: new_key(LAYER_DOMAIN, LAYER_KEY_TYPES[n]) for n in LAYER_NAMES}
    write_keys(state / KEYS_FILE, keys + list(layer_keys.values()))
    write_plan(state / SCORES_FILE, layer_plan(addrs, {n: k.key_id for n, k in layer_keys.items()}))
    # The layer's name leads to its first node, for callers without a planner.
    zone = {node_domain(n): addrs[n] for n in apps if n != DNS_NAME and n not in LAYER_NAMES[1:]}
    write_zone(state / ZONE_FILE, zone)
    common = dict(core_dns_domain=DNS_DOMAIN, core_dns_addr=addrs[DNS_NAME], allow_loopback=True,
                  planner_suffix=PLANNER_SUFFIX, rgate_domain=RGATE_DOMAIN, origin_shield_domain=SHIELD_DOMAIN)
    write_deployment(state / DEPLOYMENT_FILE, **common, use_planner=True, use_rgate=False)
    write_deployment(state / RGATE_DEPLOYMENT_FILE, **common, use_planner=True, use_rgate=True)


def _node_env(env: Mapping[str, str], state: Path, name: str) -> dict[str, str]:
    from qzpyserver.kdc_node import KEYS_ENV
    from qzpyserver.planner_node import SCORES_ENV
    from qzpyserver.relay_nodes import NAME_ENV

    out = dict(env, **{STATE_ENV: str(state), NAME_ENV: name})
    if name == DNS_NAME:
        out[ZONE_ENV] = str(state / ZONE_FILE)
    elif name == KDC_NAME:
        out[KEYS_ENV] = str(state / KEYS_FILE)
    elif name == PLANNER_NAME:
        out[SCORES_ENV] = str(state / SCORES_FILE)
    return out


def up(state: Union[str, os.PathLike], nodes: Optional[Mapping[str, str]] = None, *, workers: int = 1,
       timeout: float = 30.0, cwd: Union[str, os.PathLike, None] = None) -> dict[str, Node]:
    """Starts the DNS node, the service nodes (KDC, planner, layer nodes,
    rgate, shield) and the app nodes (name -> MODULE:APP, default
    DEFAULT_NODES) as processes on loopback; returns the nodes once each
    answers. Modules are imported as ``serve`` does, from cwd."""
    state = Path(state).resolve()
    nodes = dict(DEFAULT_NODES if nodes is None else nodes)
    for name in nodes:
        if not _NAME.fullmatch(name) or name in _RESERVED:
            raise DevnetError(f"bad node name {name!r}: lower-case letters, digits and '-', "
                              f"not one of {sorted(_RESERVED)}")
    running = [n for n, node in status(state).items() if node is not None] if state.exists() else []
    if running:
        raise DevnetError(f"{state}: nodes {', '.join(running)} are running; run devnet down first")
    apps = {DNS_NAME: DNS_APP, **SERVICE_NODES, **nodes}
    _prepare(state, [n for n in apps if n != DNS_NAME])
    for path in _pid_files(state).values():
        path.unlink()  # stale: their processes are gone

    names = list(apps)
    ports = dict(zip(names, _free_ports(len(names))))
    addrs = {n: f"127.0.0.1:{ports[n]}" for n in names}
    _write_services(state, apps, addrs)

    env = dict(os.environ)
    env.pop("QZ_DEPLOYMENT", None)  # each node gets the network's own, or none
    procs: dict[str, subprocess.Popen] = {}
    started: dict[str, Node] = {}
    try:
        for name in names:
            cmd = [sys.executable, "-m", "qzpyserver", "serve", apps[name], "--identity", str(state / name),
                   "--ca", str(state / "ca"), "--bind", addrs[name], "--workers", str(workers),
                   "--grace", str(NODE_GRACE)]
            if deployment_supported():
                dep = RGATE_DEPLOYMENT_FILE if name in RGATE_USERS else DEPLOYMENT_FILE
                cmd += ["--deployment", str(state / dep)]
            with open(state / f"{name}.log", "wb") as log:
                proc = subprocess.Popen(cmd, cwd=cwd, env=_node_env(env, state, name), stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            procs[name] = proc
            node = started[name] = Node(name, node_domain(name), addrs[name], proc.pid, apps[name])
            start = _start_time(proc.pid)
            rec = dict(asdict(node), start=start if start is not None else -1)
            (state / f"{name}.pid").write_text(json.dumps(rec) + "\n")
        _wait_ready(state, procs, started, timeout)
    except BaseException:
        down(state)
        raise
    return started


def deployment_supported() -> bool:
    """Whether the installed native module takes a deployment."""
    return hasattr(_qzserver, "set_deployment")


def down(state: Union[str, os.PathLike], *, grace: float = 5.0) -> dict[str, str]:
    """Stops the nodes of state; returns name -> "stopped", "killed" or
    "not running", and removes their pid files."""
    state = Path(state)
    files = _pid_files(state) if state.exists() else {}
    recs = {name: _read_pid_file(path) for name, path in files.items()}
    live = {name: rec for name, rec in recs.items() if _alive(rec)}
    result = {name: "not running" for name in recs}
    for name, rec in live.items():
        _signal(rec, signal.SIGTERM)
        result[name] = "stopped"
    deadline = time.monotonic() + grace
    while any(_alive(r) for r in live.values()) and time.monotonic() < deadline:
        time.sleep(0.05)
    for name, rec in live.items():
        if _alive(rec):
            _signal(rec, signal.SIGKILL)
            result[name] = "killed"
    deadline = time.monotonic() + 5.0
    while any(_alive(r) for r in live.values()) and time.monotonic() < deadline:
        time.sleep(0.05)
    for path in files.values():
        path.unlink(missing_ok=True)
    return result


def _signal(rec: dict, sig: int) -> None:
    try:
        os.kill(int(rec["pid"]), sig)
    except ProcessLookupError:
        pass
