"""Command line of the package.

``python -m qzpyserver ca ...`` runs the development CA; ``serve MODULE:APP``
runs an App as a node until SIGINT or SIGTERM; ``request URL --to ADDR``
sends one request and prints the answer; ``devnet up|down|status --dir
STATE`` runs a development network on loopback.

``serve`` and ``request`` take ``--deployment FILE`` (or the environment
variable QZ_DEPLOYMENT) and apply it before the node starts.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import logging
import os
import sys
from pathlib import Path

from qzpyserver import devca


def _cmd_init(args) -> int:
    pub = devca.init_ca(args.dir, force=args.force)
    print(f"CA created in {args.dir}: {devca.CA_PUB_FILE} (public key {devca.fingerprint(pub)}), "
          f"{devca.CA_KEY_FILE} (secret, mode 0600)")
    return 0


def _cmd_issue(args) -> int:
    if args.days <= 0:
        print("error: --days must be positive", file=sys.stderr)
        return 2
    cert_path, key_path = devca.issue_to_files(args.dir, args.domain, args.days, args.out, force=args.force)
    print(f"issued {cert_path} for {args.domain!r}, valid {args.days:g} days; "
          f"signing key in {key_path} (mode 0600); CA public key: {Path(args.dir) / devca.CA_PUB_FILE}")
    return 0


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _cmd_inspect(args) -> int:
    try:
        fields = devca.inspect(_read(args.cert))
    except ValueError as e:
        print(e, file=sys.stderr)
        return 1
    exp = datetime.datetime.fromtimestamp(fields["exp"], datetime.timezone.utc)
    print(f"c:      {fields['c']}")
    print(f"_cv:    {fields['_cv']}")
    print(f"domain: {fields['domain']}")
    print(f"exp:    {fields['exp']} ({exp.isoformat()})")
    for name, pub in fields["algs"]:
        print(f"alg:    {name} public key {len(pub)} B, fingerprint {devca.fingerprint(pub)}")
    print(f"sign:   {len(fields['sign'])} B over {len(fields['data'])} data bytes")
    return 0


def _cmd_verify(args) -> int:
    ca_pub = devca.load_ca_pub(args.ca)
    err = devca.verify(_read(args.cert), ca_pub, args.name, args.at)
    if err is not None:
        print(f"rejected: {err}")
        return 1
    print("ok" + (f" for {args.name}" if args.name else ""))
    return 0


def _load_app(spec: str):
    module_name, sep, attr = spec.partition(":")
    if not sep or not module_name or not attr:
        raise SystemExit(f"error: expected MODULE:APP, got {spec!r}")
    if "" not in sys.path:
        sys.path.insert(0, "")  # modules of the working directory, as with python -m
    try:
        obj = importlib.import_module(module_name)
    except ImportError as e:
        raise SystemExit(f"error: cannot import {module_name}: {e}") from None
    for part in attr.split("."):
        if not hasattr(obj, part):
            raise SystemExit(f"error: {module_name} has no {attr}")
        obj = getattr(obj, part)
    from qzpyserver.app import App

    if not isinstance(obj, App) and callable(obj):
        obj = obj()  # an app factory
    if not isinstance(obj, App):
        raise SystemExit(f"error: {spec} is {type(obj).__name__}, not an App")
    return obj


DEPLOYMENT_ENV = "QZ_DEPLOYMENT"


def _apply_deployment(args) -> None:
    """Applies --deployment FILE, else the file QZ_DEPLOYMENT names."""
    from qzpyserver.deployment import DeploymentError, load_deployment

    path = args.deployment or os.environ.get(DEPLOYMENT_ENV)
    if path:
        try:
            load_deployment(path)
        except DeploymentError:
            raise
        except (RuntimeError, ValueError, TypeError) as e:  # the native module refused it
            raise SystemExit(f"error: {path}: {e}") from None


def _cmd_serve(args) -> int:
    from qzpyserver.identity import load_identity

    _apply_deployment(args)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    app = _load_app(args.app)
    identity = load_identity(args.identity, args.ca)

    def started(server) -> None:
        print(f"serving {args.app} as {server.domain} on {server.addr} with {args.workers} workers", flush=True)

    app.run(identity, domain=args.domain, bind=args.bind, workers=args.workers, grace=args.grace,
            on_start=started)
    print("stopped", flush=True)
    return 0


def _request_data(spec: str | None) -> bytes | None:
    if spec is None:
        return None
    if spec == "@-":
        return sys.stdin.buffer.read()
    if spec.startswith("@"):
        return _read(spec[1:])
    return spec.encode()


def _cmd_request(args) -> int:
    from qzpyserver.client import Client, payload_value
    from qzpyserver.objects import Request

    _apply_deployment(args)
    req = Request(args.url, method=args.method, route=args.route, payload=_request_data(args.data))
    with Client.from_files(args.identity, args.ca, domain=args.as_domain) as client:
        try:
            resp = client.send(req, to=args.to, server_domain=args.domain, timeout=args.timeout)
        except RuntimeError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
    print(f"command: {resp.command_text}")
    if resp.cookies:
        print(f"cookies: {dict(resp.cookies)!r}")
    value = payload_value(resp)
    if isinstance(value, bytes):
        try:
            value = value.decode()
        except UnicodeDecodeError:
            pass
    if value is not None:
        print(f"payload: {value!r}" if not isinstance(value, str) else f"payload: {value}")
    return 0


def devnet_defaults() -> dict[str, str]:
    from qzpyserver.devnet import DEFAULT_NODES

    return DEFAULT_NODES


def _node_specs(specs: list[str] | None) -> dict[str, str] | None:
    if not specs:
        return None
    nodes = {}
    for spec in specs:
        name, sep, app = spec.partition("=")
        if not sep or not app:
            raise SystemExit(f"error: expected NAME=MODULE:APP, got {spec!r}")
        if name in nodes:
            raise SystemExit(f"error: node {name} is given twice")
        nodes[name] = app
    return nodes


def _print_nodes(state: Path, nodes) -> None:
    from qzpyserver.devnet import DEPLOYMENT_FILE

    width = max(len(n.domain) for n in nodes.values())
    names = max(4, *(len(n) for n in nodes))
    for node in nodes.values():
        print(f"  {node.name:<{names}} {node.domain:<{width}}  {node.addr:<21} pid {node.pid:<8} {node.app}")
    print(f"deployment: {state / DEPLOYMENT_FILE}")


def _cmd_devnet_up(args) -> int:
    from qzpyserver import devnet
    from qzpyserver.devnet import DEPLOYMENT_FILE

    state = Path(args.dir)
    nodes = devnet.up(state, _node_specs(args.node), workers=args.workers, timeout=args.timeout)
    print(f"devnet up in {state}:")
    _print_nodes(state, nodes)
    if not devnet.deployment_supported():
        print("note: this build of the native module cannot take a deployment: "
              "the nodes run without it and do not find each other by name")
    first = next((n for n in nodes.values() if n.name != devnet.DNS_NAME and n.name not in devnet.SERVICE_NODES), None)
    if first is not None:
        by = (f"--deployment {state / DEPLOYMENT_FILE}" if devnet.deployment_supported() else f"--to {first.addr}")
        print(f"ask a node: python -m qzpyserver request 'qz://{first.domain}/hello/you' {by} "
              f"--identity {state / devnet.CLIENT_NAME} --ca {state / 'ca'}")
    print(f"stop: python -m qzpyserver devnet down --dir {state}")
    return 0


def _cmd_devnet_down(args) -> int:
    from qzpyserver import devnet

    result = devnet.down(args.dir, grace=args.grace)
    if not result:
        print(f"no nodes in {args.dir}")
    for name, how in result.items():
        print(f"  {name}: {how}")
    return 0


def _cmd_devnet_status(args) -> int:
    from qzpyserver import devnet

    nodes = devnet.status(args.dir)
    if not nodes:
        print(f"no nodes in {args.dir}")
    for name, node in nodes.items():
        print(f"  {name}: " + (f"running as {node.domain} on {node.addr}, pid {node.pid}" if node else "not running"))
    return 0 if nodes and all(nodes.values()) else 1


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python -m qzpyserver")
    sub = p.add_subparsers(dest="area", required=True)
    ca = sub.add_parser("ca", help="development certificate authority")
    cmds = ca.add_subparsers(dest="cmd", required=True)

    c = cmds.add_parser("init", help="create a CA (DIR/ca.pub, DIR/ca.key)")
    c.add_argument("dir")
    c.add_argument("--force", action="store_true", help="replace an existing CA")
    c.set_defaults(fn=_cmd_init)

    c = cmds.add_parser("issue", help="issue a node certificate (PREFIX.cert, PREFIX.key)")
    c.add_argument("dir")
    c.add_argument("--domain", required=True, help="a name or comma-separated name patterns")
    c.add_argument("--days", type=float, required=True)
    c.add_argument("--out", required=True, metavar="PREFIX")
    c.add_argument("--force", action="store_true", help="replace existing files")
    c.set_defaults(fn=_cmd_issue)

    c = cmds.add_parser("inspect", help="show a certificate's fields")
    c.add_argument("cert")
    c.set_defaults(fn=_cmd_inspect)

    c = cmds.add_parser("verify", help="check a certificate as a peer would")
    c.add_argument("cert")
    c.add_argument("--ca", required=True, help="CA directory or ca.pub file")
    c.add_argument("--name", help="the name the peer expects (default: no name check)")
    c.add_argument("--at", type=int, help="check time in Unix seconds (default: now)")
    c.set_defaults(fn=_cmd_verify)

    c = serve = sub.add_parser("serve", help="run an App as a node until SIGINT or SIGTERM")
    c.add_argument("app", metavar="MODULE:APP", help="the App object (or a function returning one)")
    c.add_argument("--identity", required=True, metavar="PREFIX", help="PREFIX.cert and PREFIX.key")
    c.add_argument("--ca", required=True, metavar="DIR", help="CA directory or ca.pub file")
    c.add_argument("--bind", default="127.0.0.1:0", metavar="ADDR", help="ip:port (default: %(default)s)")
    c.add_argument("--workers", type=int, default=1, metavar="N")
    c.add_argument("--domain", help="the name served (default: the certificate's)")
    c.add_argument("--grace", type=float, default=10.0, metavar="S",
                   help="seconds handlers in flight get at a stop (default: %(default)s)")
    c.set_defaults(fn=_cmd_serve)

    c = request = sub.add_parser("request", help="send one request and print the answer")
    c.add_argument("url", metavar="URL")
    c.add_argument("--to", default="", metavar="ADDR",
                   help="the node's ip:port (default: the URL's host, resolved through the DNS service)")
    c.add_argument("--identity", required=True, metavar="PREFIX", help="PREFIX.cert and PREFIX.key")
    c.add_argument("--ca", required=True, metavar="DIR", help="CA directory or ca.pub file")
    c.add_argument("--method", default="get", metavar="M")
    c.add_argument("--route", default="qz:net", metavar="R", help="route name (default: %(default)s)")
    c.add_argument("--data", metavar="@FILE", help="payload: @FILE, @- for standard input, or the text itself")
    c.add_argument("--domain", help="the name the node must prove (default: the URL's host)")
    c.add_argument("--as", dest="as_domain", metavar="NAME", help="the client's own name (default: its certificate's)")
    c.add_argument("--timeout", type=float, default=10.0, metavar="S")
    c.set_defaults(fn=_cmd_request)

    for c in (serve, request):
        c.add_argument("--deployment", metavar="FILE",
                       help=f"deployment file applied before the node starts (default: ${DEPLOYMENT_ENV})")

    d = sub.add_parser("devnet", help="a development network on loopback")
    cmds = d.add_subparsers(dest="cmd", required=True)
    c = cmds.add_parser("up", help="start a DNS node and app nodes, each a process")
    c.add_argument("--dir", required=True, metavar="STATE", help="CA, identities, zone, deployment, pids, logs")
    c.add_argument("--node", action="append", metavar="NAME=MODULE:APP",
                   help="an app node served as NAME~devnet (repeatable; default: "
                        + ", ".join(f"{k}={v}" for k, v in devnet_defaults().items()) + ")")
    c.add_argument("--workers", type=int, default=1, metavar="N")
    c.add_argument("--timeout", type=float, default=30.0, metavar="S", help="wait this long for the nodes")
    c.set_defaults(fn=_cmd_devnet_up)
    c = cmds.add_parser("down", help="stop the nodes (SIGTERM, then SIGKILL)")
    c.add_argument("--dir", required=True, metavar="STATE")
    c.add_argument("--grace", type=float, default=5.0, metavar="S", help="seconds before SIGKILL")
    c.set_defaults(fn=_cmd_devnet_down)
    c = cmds.add_parser("status", help="show the nodes and whether they run")
    c.add_argument("--dir", required=True, metavar="STATE")
    c.set_defaults(fn=_cmd_devnet_status)

    args = p.parse_args(argv)
    from qzpyserver.deployment import DeploymentError
    from qzpyserver.devnet import DevnetError

    try:
        return args.fn(args)
    except (DeploymentError, DevnetError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except (devca.DevCaError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
