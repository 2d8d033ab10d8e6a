"""Command line of the package.

``python -m qzpyserver ca ...`` runs the development CA; ``serve MODULE:APP``
runs an App as a node until SIGINT or SIGTERM; ``request URL --to ADDR``
sends one request and prints the answer.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import logging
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


def _cmd_serve(args) -> int:
    from qzpyserver.identity import load_identity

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

    c = sub.add_parser("serve", help="run an App as a node until SIGINT or SIGTERM")
    c.add_argument("app", metavar="MODULE:APP", help="the App object (or a function returning one)")
    c.add_argument("--identity", required=True, metavar="PREFIX", help="PREFIX.cert and PREFIX.key")
    c.add_argument("--ca", required=True, metavar="DIR", help="CA directory or ca.pub file")
    c.add_argument("--bind", default="127.0.0.1:0", metavar="ADDR", help="ip:port (default: %(default)s)")
    c.add_argument("--workers", type=int, default=1, metavar="N")
    c.add_argument("--domain", help="the name served (default: the certificate's)")
    c.add_argument("--grace", type=float, default=10.0, metavar="S",
                   help="seconds handlers in flight get at a stop (default: %(default)s)")
    c.set_defaults(fn=_cmd_serve)

    c = sub.add_parser("request", help="send one request and print the answer")
    c.add_argument("url", metavar="URL")
    c.add_argument("--to", required=True, metavar="ADDR", help="the node's ip:port")
    c.add_argument("--identity", required=True, metavar="PREFIX", help="PREFIX.cert and PREFIX.key")
    c.add_argument("--ca", required=True, metavar="DIR", help="CA directory or ca.pub file")
    c.add_argument("--method", default="get", metavar="M")
    c.add_argument("--route", default="qz:net", metavar="R", help="route name (default: %(default)s)")
    c.add_argument("--data", metavar="@FILE", help="payload: @FILE, @- for standard input, or the text itself")
    c.add_argument("--domain", help="the name the node must prove (default: the URL's host)")
    c.add_argument("--as", dest="as_domain", metavar="NAME", help="the client's own name (default: its certificate's)")
    c.add_argument("--timeout", type=float, default=10.0, metavar="S")
    c.set_defaults(fn=_cmd_request)

    args = p.parse_args(argv)
    try:
        return args.fn(args)
    except (devca.DevCaError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
