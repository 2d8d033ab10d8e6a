"""The request-rate race: a Qz node against a grpcio server, same load.

Each server under test runs in a process of its own pinned to core 0
(taskset -c 0); its load generator, the native grpc_race_bench, runs
pinned to core 1 and keeps the same number of requests in flight against
either server (--sessions connections x --inflight each, 4 x 16 = 64 by
default), replacing each finished request at once. Servers:

  grpc      grpc.aio server from PyPI, one generic unary-unary handler on
            raw bytes (no generated code) that echoes the request;
            `async def` by default, `--grpc-handler sync` for a plain
            function (called inline by grpc.aio when no thread pool is set);
  qz ready  one-worker NativeServer whose dispatch answers at once with a
            fixed 64-byte payload;
  qz app    an App whose `async def` route echoes the request's payload.

Requests carry 64 bytes of payload. A round runs the three in turn; the
ratios are taken within each round and given as median [min-max] over the
rounds. CPU of each process over the measured window is read from
/proc/<pid>/task/*/schedstat, as is the time its threads waited for a core
(other load on the machine shows there), and the server's CPU is also
given per thread and per request: CPU per request compares the servers
even when other load takes part of core 0. A generator at >= 90% of its
core is saturated: the server's figure is then a lower bound; a server
below 90% of its core was not the limit of its own figure either.

Usage (after make bench):
  python bench/bench_grpc_race.py [--repeat 5] [--seconds 5] [--warmup 1]
         [--sessions 4] [--inflight 16] [--grpc-handler async|sync]
         [--driver build/bench/bench/grpc_race_bench]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_DOMAIN = "node~race"
CLIENT_DOMAIN = "client~race"
GRPC_METHOD = "/race.Echo/Call"
PAYLOAD = b"x" * 64
SERVER_CORE, GENERATOR_CORE = "0", "1"
SATURATED = 0.90  # of a core
TARGETS = {"qz ready": 10.0, "qz app": 3.0}
CASES = ["grpc", "qz ready", "qz app"]


# ---- Servers under test (each in its own process: --serve KIND) ----------------------------


def wait_for_stdin_eof():
    """The parent closes our stdin to stop us."""
    sys.stdin.buffer.read()


def serve_grpc(handler_kind):
    import asyncio

    import grpc

    async def echo_async(request, context):
        return request

    def echo_sync(request, context):
        return request

    async def main():
        server = grpc.aio.server()
        echo = echo_async if handler_kind == "async" else echo_sync
        handlers = {"Call": grpc.unary_unary_rpc_method_handler(echo)}  # raw bytes in and out
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("race.Echo", handlers),))
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
        print(f"addr 127.0.0.1:{port}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, wait_for_stdin_eof)
        await server.stop(None)

    asyncio.run(main())


def read_identity(d):
    from qzpyserver.devca import Identity

    def read(name):
        with open(os.path.join(d, name), "rb") as f:
            return f.read()

    return Identity(read("server-cert"), read("server-key"), read("ca.pub"))


def serve_qz_ready(d):
    from qzpyserver import NativeServer
    from qzpyserver.objects import Response

    ready = (1, (0, Response(True, payload=b"y" * len(PAYLOAD)).to_bytes()))

    def dispatch(route, method, pattern, kwargs, data):
        return ready

    cert, sk, ca_pub = read_identity(d)
    srv = NativeServer.start_real(
        "127.0.0.1:0", SERVER_DOMAIN, sk, cert, ca_pub, bytes(32), 1, [], None, None, 1,
        [("*", "*", "/r", None, False)], dispatch, dispatch, None, {}, (None, False, 65536, None, None))
    print(f"addr {srv.local_addr()}", flush=True)
    wait_for_stdin_eof()
    srv.stop()


def serve_qz_app(d):
    from qzpyserver.app import App

    app = App()

    @app.get("/r")
    async def echo(req):
        return req.payload

    server = app.serve(read_identity(d), domain=SERVER_DOMAIN, workers=1)
    print(f"addr {server.addr}", flush=True)
    wait_for_stdin_eof()
    server.stop()


# ---- CPU of a process over the window ------------------------------------------------------


def schedstat(pid):
    """{tid: (thread name, ns on a CPU, ns runnable but waiting for a CPU)} of a process."""
    out = {}
    task = f"/proc/{pid}/task"
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/{t}/schedstat") as f:
                fields = f.read().split()
            out[t] = (name, int(fields[0]), int(fields[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def usage(before, after, window_ns):
    """(CPU, wait, {thread name: CPU}) over the window, as fractions of it;
    threads of one name are added up."""
    cpu = wait = 0
    by_name = {}
    for tid, (name, run1, wait1) in after.items():
        _, run0, wait0 = before.get(tid, (name, 0, 0))
        cpu += run1 - run0
        wait += wait1 - wait0
        by_name[name] = by_name.get(name, 0) + (run1 - run0) / window_ns
    return cpu / window_ns, wait / window_ns, by_name


# ---- One race leg --------------------------------------------------------------------------


def run_leg(case, args, d):
    serve = {"grpc": ["grpc", "--grpc-handler", args.grpc_handler], "qz ready": ["qz-ready"],
             "qz app": ["qz-app"]}[case]
    srv = subprocess.Popen(["taskset", "-c", SERVER_CORE, sys.executable, os.path.abspath(__file__), "--serve",
                            *serve, "--dir", d], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = srv.stdout.readline().split()
        if len(line) != 2 or line[0] != "addr":
            raise RuntimeError(f"{case}: the server did not start")
        common = [f"--sessions={args.sessions}", f"--inflight={args.inflight}", f"--seconds={args.seconds}",
                  f"--warmup={args.warmup}"]
        if case == "grpc":
            cmd = ["--proto=grpc", f"--target={line[1]}", f"--method={GRPC_METHOD}",
                   f"--payload-bytes={len(PAYLOAD)}", f"--answer-bytes={len(PAYLOAD)}"]
        else:
            cmd = ["--proto=qz", f"--target={line[1]}", f"--domain={SERVER_DOMAIN}", f"--client-domain={CLIENT_DOMAIN}",
                   f"--id-dir={d}", f"--request={d}/request", "--host=40"]
        gen = subprocess.Popen(["taskset", "-c", GENERATOR_CORE, args.driver, *cmd, *common], stdout=subprocess.PIPE,
                               text=True)
        figures, failures = {}, []
        s0 = g0 = s1 = g1 = None
        for out in gen.stdout:
            out = out.strip()
            if out == "measure-start":
                s0, g0 = schedstat(srv.pid), schedstat(gen.pid)
            elif out == "measure-end":
                s1, g1 = schedstat(srv.pid), schedstat(gen.pid)
            elif out.startswith("failure"):
                failures.append(out)
            elif "=" in out:
                figures = dict(kv.split("=", 1) for kv in out.split())
        gen.wait()
    finally:
        srv.stdin.close()
        try:
            srv.wait(timeout=15)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.wait()
    if not figures or s1 is None:
        raise RuntimeError(f"{case}: the load generator printed no figures")
    window_ns = float(figures["seconds"]) * 1e9
    gen_cpu, gen_wait, _ = usage(g0, g1, window_ns)
    srv_cpu, srv_wait, srv_threads = usage(s0, s1, window_ns)
    rps = float(figures["rps"])
    return {
        "rps": rps, "srv_us": srv_cpu * 1e6 / max(rps, 1.0), "p50": float(figures["p50_us"]), "p99": float(figures["p99_us"]),
        "failed": int(figures["failed"]), "failures": failures, "gen_cpu": gen_cpu, "gen_wait": gen_wait,
        "srv_cpu": srv_cpu, "srv_wait": srv_wait, "srv_threads": srv_threads,
    }


# ---- Report --------------------------------------------------------------------------------


def spread(values, fmt):
    """median [min-max]"""
    if len(values) == 1:
        return fmt(values[0])
    return f"{fmt(statistics.median(values))} [{fmt(min(values))}-{fmt(max(values))}]"


def kilo(v):
    return f"{v / 1e3:.1f}k"


def ms(v):
    return f"{v / 1e3:.2f}"


def pct(v):
    return f"{v * 100:.0f}%"


def report(rounds, args):
    inflight = args.sessions * args.inflight
    print()
    print(f"Request-rate race: servers on core {SERVER_CORE}, generators on core {GENERATOR_CORE}, "
          f"{args.sessions} connections x {args.inflight} = {inflight} requests in flight, "
          f"{len(PAYLOAD)}-byte payloads, {args.seconds:g} s windows, {len(rounds)} rounds, "
          f"grpc handler {args.grpc_handler}; median [min-max]")
    print("CPU in % of one core over the window; 'waited': time the process's threads were runnable but "
          "not running (other load on that core,\n"
          "or the process's own threads taking turns)")
    cols = [("req/s", "rps", kilo), ("p50 ms", "p50", ms), ("p99 ms", "p99", ms), ("server CPU", "srv_cpu", pct),
            ("waited", "srv_wait", pct), ("server us/req", "srv_us", lambda v: f"{v:.1f}"), ("gen CPU", "gen_cpu", pct), ("waited", "gen_wait", pct)]
    cells = {case: [spread([r[case][key] for r in rounds], fmt) for _, key, fmt in cols] for case in CASES}
    widths = [max(len(title), *(len(cells[c][i]) for c in CASES)) for i, (title, _, _) in enumerate(cols)]
    print(f"{'':9s}  " + "  ".join(f"{title:>{w}s}" for (title, _, _), w in zip(cols, widths)))
    for case in CASES:
        print(f"{case:9s}  " + "  ".join(f"{c:>{w}s}" for c, w in zip(cells[case], widths)))
    print()
    for case, target in TARGETS.items():
        ratios = [r[case]["rps"] / r["grpc"]["rps"] for r in rounds]
        lo, med = min(ratios), statistics.median(ratios)
        verdict = "met in every round" if lo >= target else ("met by the median" if med >= target else "not met")
        print(f"{case} / grpc: {spread(ratios, lambda v: f'{v:.1f}x')}   target >= {target:g}x: {verdict}")
    # What a request costs the server's core does not depend on how much of
    # the core it got: the same comparison, robust to other load.
    for case in TARGETS:
        costs = [r["grpc"]["srv_us"] / r[case]["srv_us"] for r in rounds]
        print(f"{case} / grpc in server CPU per request: {spread(costs, lambda v: f'{v:.1f}x')} fewer")
    print()
    for case in CASES:
        rs = [r[case] for r in rounds]
        names = sorted({n for r in rs for n in r["srv_threads"]})
        share = {n: statistics.median([r["srv_threads"].get(n, 0.0) for r in rs]) for n in names}
        busy = sorted(((v, n) for n, v in share.items() if v >= 0.01), reverse=True)
        print(f"{case} server threads: " + ", ".join(f"{n} {pct(v)}" for v, n in busy))
        failed = sum(r["failed"] for r in rs)
        if failed:
            print(f"  {failed} failed requests: " + "; ".join(sorted({f for r in rs for f in r["failures"]})))
        hot = sum(r["gen_cpu"] >= SATURATED for r in rs)
        if hot:
            print(f"  the generator's core was saturated (>= {pct(SATURATED)}) in {hot} of {len(rs)} rounds: "
                  "the server's figure there is a lower bound")
        idle = sum(r["srv_cpu"] < SATURATED for r in rs)
        if idle:
            print(f"  the server's core was not saturated (< {pct(SATURATED)}) in {idle} of {len(rs)} rounds: the "
                  "generator or other load may have limited the figure there")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=5, help="rounds (each runs every server once)")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--sessions", type=int, default=4, help="connections of each generator")
    ap.add_argument("--inflight", type=int, default=16, help="requests in flight per connection")
    ap.add_argument("--grpc-handler", default="async", choices=["async", "sync"])
    ap.add_argument("--driver", default=os.path.join(ROOT, "build/bench/bench/grpc_race_bench"))
    ap.add_argument("--serve", choices=["grpc", "qz-ready", "qz-app"], help=argparse.SUPPRESS)
    ap.add_argument("--dir", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.serve == "grpc":
        return serve_grpc(args.grpc_handler)
    if args.serve == "qz-ready":
        return serve_qz_ready(args.dir)
    if args.serve == "qz-app":
        return serve_qz_app(args.dir)

    if not os.access(args.driver, os.X_OK):
        sys.exit(f"{args.driver}: not built (make bench; its gRPC side needs libgrpc++-dev)")
    if os.cpu_count() is None or len(os.sched_getaffinity(0)) < 2:
        sys.exit("needs two cores: one for the servers, one for the generators")
    try:
        import grpc  # noqa: F401
    except ImportError:
        sys.exit("grpcio is not installed (scripts/setup-bench.sh)")
    from qzpyserver import devca
    from qzpyserver.objects import Request

    server_id = devca.make_test_identity(SERVER_DOMAIN)
    client_id = devca.make_test_identity(CLIENT_DOMAIN)
    rounds = []
    with tempfile.TemporaryDirectory(prefix="qz-race-") as d:
        files = {"server-cert": server_id.cert, "server-key": server_id.signing_key, "cert": client_id.cert,
                 "key": client_id.signing_key, "ca.pub": client_id.ca_pub,
                 "request": Request(f"qz://{SERVER_DOMAIN}/r", payload=PAYLOAD).to_bytes()}
        for name, data in files.items():
            fd = os.open(os.path.join(d, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
        for i in range(args.repeat):
            legs = {}
            for case in CASES:
                legs[case] = r = run_leg(case, args, d)
                print(f"round {i + 1} {case:9s} {r['rps']:8.0f} req/s  p50 {r['p50'] / 1e3:6.2f} ms  "
                      f"p99 {r['p99'] / 1e3:6.2f} ms  server CPU {pct(r['srv_cpu']):>4s} (waited {pct(r['srv_wait'])}, "
                      f"{r['srv_us']:.1f} us/req)  "
                      f"generator CPU {pct(r['gen_cpu']):>4s} (waited {pct(r['gen_wait'])})", flush=True)
            rounds.append(legs)
    report(rounds, args)


if __name__ == "__main__":
    main()
