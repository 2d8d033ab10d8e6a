"""A development network on loopback: a DNS node and app nodes, each a
process of its own (``python -m qzpyserver serve``).

``up(state)`` keeps everything in the directory ``state``:

- ``ca/``: a development CA (made once, reused);
- ``NAME.cert``/``NAME.key``: the identities of the DNS node ("dns"), of
  each app node (domain ``NAME~devnet``) and of a client ("cli");
- ``zone.toml``: the app nodes' names and addresses, served by the DNS node;
- ``deployment.toml``: the DNS node's domain and address and egress that
  allows loopback: every node is started with it, and so finds the others
  by name;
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

__all__ = ["DevnetError", "Node", "DNS_DOMAIN", "DNS_NAME", "CLIENT_NAME", "DEFAULT_NODES", "node_domain",
           "up", "down", "status", "client"]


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
DEFAULT_NODES = {"a": "qzpyserver.devnet_apps:node_a", "b": "qzpyserver.devnet_apps:node_b"}
ZONE_FILE = "zone.toml"
DEPLOYMENT_FILE = "deployment.toml"
CERT_DAYS = 30
# A node's own stop: handlers in flight get this long.
NODE_GRACE = 2.0
_NAME = re.compile(r"[a-z0-9][a-z0-9-]{0,31}")
_RESERVED = {DNS_NAME, CLIENT_NAME, "ca", "zone", "deployment"}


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
    return DNS_DOMAIN if name == DNS_NAME else f"{name}~devnet"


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


def up(state: Union[str, os.PathLike], nodes: Optional[Mapping[str, str]] = None, *, workers: int = 1,
       timeout: float = 30.0, cwd: Union[str, os.PathLike, None] = None) -> dict[str, Node]:
    """Starts the DNS node and the app nodes (name -> MODULE:APP, default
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
    _prepare(state, list(nodes))
    for path in _pid_files(state).values():
        path.unlink()  # stale: their processes are gone

    names = [DNS_NAME, *nodes]
    ports = dict(zip(names, _free_ports(len(names))))
    addrs = {n: f"127.0.0.1:{ports[n]}" for n in names}
    zone, deployment = state / ZONE_FILE, state / DEPLOYMENT_FILE
    write_zone(zone, {node_domain(n): addrs[n] for n in nodes})
    write_deployment(deployment, core_dns_domain=DNS_DOMAIN, core_dns_addr=addrs[DNS_NAME], allow_loopback=True)

    env = dict(os.environ)
    env.pop("QZ_DEPLOYMENT", None)  # each node gets the network's own, or none
    apps = {DNS_NAME: DNS_APP, **nodes}
    procs: dict[str, subprocess.Popen] = {}
    started: dict[str, Node] = {}
    try:
        for name in names:
            cmd = [sys.executable, "-m", "qzpyserver", "serve", apps[name], "--identity", str(state / name),
                   "--ca", str(state / "ca"), "--bind", addrs[name], "--workers", str(workers),
                   "--grace", str(NODE_GRACE)]
            if deployment_supported():
                cmd += ["--deployment", str(deployment)]
            node_env = dict(env, **{ZONE_ENV: str(zone)}) if name == DNS_NAME else env
            with open(state / f"{name}.log", "wb") as log:
                proc = subprocess.Popen(cmd, cwd=cwd, env=node_env, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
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
