"""Requests per second of one and two workers with a pure-Python handler,
under this interpreter and, in the same run, under the other kind of
interpreter (GIL vs free-threaded): the free-threaded two-worker figure
should approach twice the one-worker figure, the GIL one cannot.

The handler answers at once after a few microseconds of Python work. The
load comes from the native generator (request_load_bench, built by
`make bench`) on its own process.

Usage: python bench/bench_free_threaded.py [--seconds 4] [--work 200]
         [--other .venv-ft/bin/python] [--driver build/bench/bench/request_load_bench]
"""

import argparse
import json
import os
import subprocess
import sys
import sysconfig
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_DOMAIN = "node~bench"
CLIENT_DOMAIN = "client~bench"


def measure(workers, seconds, work, driver):
    from qzpyserver import NativeServer, devca
    from qzpyserver.objects import Request, Response

    answer = (1, (0, Response("ok", payload=b"y" * 64).to_bytes()))

    def dispatch(route, method, pattern, kwargs, data):
        acc = 0
        for i in range(work):  # a few microseconds of pure Python
            acc += i * i
        return answer

    server_id = devca.make_test_identity(SERVER_DOMAIN)
    client_id = devca.make_test_identity(CLIENT_DOMAIN)
    with tempfile.TemporaryDirectory(prefix="qz-ft-") as d:
        for name, data in (("cert", client_id.cert), ("key", client_id.signing_key), ("ca.pub", client_id.ca_pub),
                           ("request", Request(f"qz://{SERVER_DOMAIN}/r", payload=b"x" * 64).to_bytes())):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(d, "key"), 0o600)
        cert, sk, ca_pub = server_id
        srv = NativeServer.start_real(
            "127.0.0.1:0", SERVER_DOMAIN, sk, cert, ca_pub, bytes(32), 1, [], None, None, workers,
            [("*", "*", "/r", None, False)], dispatch, dispatch, None, {}, (None, False, 65536, None, None))
        try:
            # Sessions spread over the workers by source address.
            out = subprocess.run(
                [driver, f"--target={srv.local_addr()}", f"--domain={SERVER_DOMAIN}",
                 f"--client-domain={CLIENT_DOMAIN}", f"--id-dir={d}", f"--request={d}/request",
                 "--sessions=8", "--inflight=32", f"--seconds={seconds}", "--warmup=1",
                 f"--timeout={seconds + 30}"], capture_output=True, text=True, check=True).stdout
        finally:
            srv.stop()
    figures = {}
    for line in out.splitlines():
        if "=" in line and "rps" in line:
            figures = dict(kv.split("=", 1) for kv in line.split())
    return float(figures["rps"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--work", type=int, default=200, help="loop iterations of Python work per request")
    ap.add_argument("--other", default=None, help="the other interpreter (default: .venv-ft or .venv)")
    ap.add_argument("--driver", default=os.path.join(ROOT, "build/bench/bench/request_load_bench"))
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps({w: measure(w, args.seconds, args.work, args.driver) for w in (1, 2)}))
        return
    if not os.access(args.driver, os.X_OK):
        sys.exit(f"{args.driver}: not built (make bench)")
    ft_here = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    other = args.other or os.path.join(ROOT, ".venv/bin/python" if ft_here else ".venv-ft/bin/python")
    rows = []
    for py in (sys.executable, other):
        r = subprocess.run([py, __file__, "--child", f"--seconds={args.seconds}", f"--work={args.work}",
                            f"--driver={args.driver}"], capture_output=True, text=True)
        if r.returncode:
            sys.exit(f"{py}: {r.stderr.strip()[-500:]}")
        kind = subprocess.run([py, "-c", "import sysconfig; print(bool(sysconfig.get_config_var('Py_GIL_DISABLED')))"],
                              capture_output=True, text=True).stdout.strip() == "True"
        fig = json.loads(r.stdout)
        rows.append(("free-threaded" if kind else "GIL", fig["1"], fig["2"]))
    print(f"{'interpreter':<15}{'1 worker rps':>14}{'2 workers rps':>15}{'2 / 1':>8}")
    for name, one, two in rows:
        print(f"{name:<15}{one:>14.0f}{two:>15.0f}{two / one:>8.2f}")


if __name__ == "__main__":
    main()
