"""Command line of the package: ``python -m qzpyserver ca ...``."""

from __future__ import annotations

import argparse
import datetime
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

    args = p.parse_args(argv)
    try:
        return args.fn(args)
    except devca.DevCaError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
