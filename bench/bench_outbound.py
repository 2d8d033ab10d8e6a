"""Outbound requests on loopback, all nodes in this process: a DNS node
serving a zone, node B answering, node A whose handlers call B.

latency: one request to B straight from a client node, against the same
         request sent by a handler of A through A's warm session to B
         (timed inside the handler), in the same run: medians and their
         ratio.
lookups: names per second through the owner's lookups: a handler of A
         fetches N distinct names at once; each is asked of the DNS node by
         A's owner thread (the zone knows none of them, so each ends when
         the DNS node's refusal has been published to the worker).

Usage: python bench/bench_outbound.py [latency|lookups] [-n N]
"""

import argparse
import asyncio
import statistics
import tempfile
import time
from pathlib import Path

from qzpyserver import App, Client, FetchError, _qzserver, devca, payload_value
from qzpyserver.dns_node import write_zone, zone_app

DNS, A, B, CLIENT = "core~benchdns.qz", "a~bench", "b~bench", "cli~bench"

b_app = App()


@b_app.get("/hello")
async def hello(req):
    return b"hi"


a_app = App()


@a_app.get("/via-b/{n}")
async def via_b(req, n):
    times = []
    for _ in range(int(n)):
        t0 = time.perf_counter()
        await req.fetch(f"qz://{B}/hello", timeout=10.0)
        times.append(time.perf_counter() - t0)
    return {"times": times}


@a_app.get("/names/{n}")
async def names(req, n):
    async def one(i):
        try:
            await req.fetch(f"qz://n{i}~absent/x", timeout=30.0)
        except FetchError as e:
            return str(e)
        return "answered"

    t0 = time.perf_counter()
    results = await asyncio.gather(*(one(i) for i in range(int(n))))
    refused = sum(r == 'Dns("dns server refused: qz:error:404")' for r in results)
    return {"seconds": time.perf_counter() - t0, "refused": refused, "other": sorted(set(results))[:3]}


def network(workdir):
    ids = {d: devca.make_test_identity(d) for d in (DNS, A, B, CLIENT)}
    zone = Path(workdir) / "zone.toml"
    write_zone(zone, {})
    dns = zone_app(zone).serve(ids[DNS])
    b = b_app.serve(ids[B])
    write_zone(zone, {B: b.addr})
    _qzserver.set_deployment(core_dns_domain=DNS, core_dns_addr=dns.addr, allow_loopback=True)
    a = a_app.serve(ids[A])
    return ids, (dns, a, b)


def bench_latency(client, a, b, n):
    for _ in range(50):  # warm: sessions and caches
        client.request(f"qz://{B}/hello", to=b.addr)
    direct = []
    for _ in range(n):
        t0 = time.perf_counter()
        client.request(f"qz://{B}/hello", to=b.addr)
        direct.append(time.perf_counter() - t0)
    client.request(f"qz://{A}/via-b/50", to=a.addr, timeout=60.0)  # warm A's session to B
    resp = client.request(f"qz://{A}/via-b/{n}", to=a.addr, timeout=120.0)
    via = payload_value(resp)["times"]
    d, h = statistics.median(direct), statistics.median(via)
    print(f"client -> B, direct:                 median {d * 1e6:8.1f} us  (n={n})")
    print(f"handler of A -> B, warm session:     median {h * 1e6:8.1f} us  (n={n})")
    print(f"ratio handler-to-handler / direct:   {h / d:.2f}x")


def bench_lookups(client, a, n):
    resp = client.request(f"qz://{A}/names/{n}", to=a.addr, timeout=120.0)
    got = payload_value(resp)
    print(f"{n} distinct names through A's owner: {got['seconds']:.3f} s, "
          f"{n / got['seconds']:.0f} names/s ({got['refused']} refused by the DNS node as expected)")
    if got["refused"] != n:
        print(f"  other outcomes: {got['other']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", nargs="?", choices=["latency", "lookups", "all"], default="all")
    ap.add_argument("-n", type=int, default=2000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ids, nodes = network(tmp)
        dns, a, b = nodes
        try:
            with Client(ids[CLIENT], timeout=30.0) as client:
                if args.what in ("latency", "all"):
                    bench_latency(client, a, b, args.n)
                if args.what in ("lookups", "all"):
                    bench_lookups(client, a, min(args.n, 1000))
        finally:
            for node in nodes:
                node.stop()


if __name__ == "__main__":
    main()
