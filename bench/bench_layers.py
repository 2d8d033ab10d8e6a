"""Keys and layers on the development network (processes on loopback).

cold:  the first type-1 call of a freshly started node A to c~devnet (A's
       owner resolves the KDC and fetches c's key by domain first) and the
       first layer request (the owner asks the planner and prefetches the
       chosen nodes' keys), against the same calls once warm.
rate:  layer requests per second, one at a time from one client: through
       node A straight to the planner's layer node, against node B's through
       the rgate (B's deployment uses it), in the same run.

Usage: python bench/bench_layers.py [-n N]
"""

import argparse
import statistics
import tempfile
import time

import qzpyserver
from qzpyserver import devnet


def timed(cli, url, timeout=30.0):
    t0 = time.perf_counter()
    resp = cli.request(url, timeout=timeout)
    return time.perf_counter() - t0, resp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=300)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="qz-layers-") as state:
        devnet.up(state)
        try:
            qzpyserver.load_deployment(f"{state}/{devnet.DEPLOYMENT_FILE}")  # the client finds nodes by name
            with devnet.client(state) as cli:
                first_t1, r1 = timed(cli, "qz://a~devnet/ask/c~devnet/cold")
                warm_t1 = statistics.median(timed(cli, "qz://a~devnet/ask/c~devnet/warm")[0] for _ in range(20))
                first_layer, r2 = timed(cli, "qz://a~devnet/layer/cold-key")
                warm_layer = statistics.median(timed(cli, "qz://a~devnet/layer/warm-key")[0] for _ in range(20))
                print(f"first type-1 call after start (KDC resolved, key fetched by domain): {first_t1 * 1e3:7.1f} ms "
                      f"({r1.command_text}); warm: {warm_t1 * 1e3:6.2f} ms")
                print(f"first layer request after start (planner asked, node keys prefetched): "
                      f"{first_layer * 1e3:7.1f} ms ({r2.command_text}); warm: {warm_layer * 1e3:6.2f} ms")
                rates = {}
                for name, url in (("direct to the planner's node (A)", "qz://a~devnet/layer/k"),
                                  ("through the rgate (B)", "qz://b~devnet/layer/k")):
                    timed(cli, url)  # warm
                    t0 = time.perf_counter()
                    for _ in range(args.n):
                        cli.request(url, timeout=30.0)
                    rates[name] = args.n / (time.perf_counter() - t0)
                    print(f"{name:34s} {rates[name]:8.0f} requests/s (n={args.n}, one at a time)")
                direct, via = rates.values()
                print(f"rgate / direct: {via / direct:.2f}x")
        finally:
            devnet.down(state)


if __name__ == "__main__":
    main()
