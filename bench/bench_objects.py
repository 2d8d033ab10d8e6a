"""MessagePack from Python: qzpyserver.objects against msgpack and msgspec.

Runs every codec on the same values in this process and prints ns per call
and the ratio reference_time / our_time (above 1.0: we are faster).
Usage: python bench/bench_objects.py [--seconds S]
"""

import argparse
import timeit

import msgpack
import msgspec

from qzpyserver import objects


def cookie_value():
    return {
        "client": {"domain": "node-17~edge.example", "type": 4, "verified": True},
        "session": "9f2c1e7a-55b1-4c1e-9d0e-2b7a1f3c8e44",
        "lang": "en",
        "ts": 1700000123,
        "ttl": 3600,
        "trace": b"Z" * 16,
        "retries": 0,
        "weight": 0.75,
        "flags": [1, 2, 3],
        "region": "eu-central",
    }


def mixed_array():
    out = []
    for i in range(24):
        out += [i * 1000003 - 5000, i * 1.25, f"item-{i}", None if i % 3 == 0 else bool(i % 2), bytes([i]) * 8]
    return out


def per_call_ns(fns, arg, seconds, rounds=7):
    """Best ns per call of each function. The functions take turns within
    every round, so load from other processes hits them alike."""
    n = 1000
    while timeit.timeit(lambda: fns[0](arg), number=n) < seconds / (5 * rounds):
        n *= 2
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], timeit.timeit(lambda: fn(arg), number=n))
    return [b / n * 1e9 for b in best]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0)
    args = ap.parse_args()
    enc = msgspec.msgpack.Encoder()
    dec = msgspec.msgpack.Decoder()
    print(f"{'case':<18}{'qz ns':>10}{'msgpack ns':>12}{'msgspec ns':>12}{'vs msgpack':>12}{'vs msgspec':>12}")
    for name, value in (("cookie", cookie_value()), ("mixed_1k", mixed_array())):
        data = objects.packb(value)
        assert msgpack.unpackb(data) == value and objects.unpackb(msgpack.packb(value)) == value
        rows = (
            ("packb", objects.packb, msgpack.packb, enc.encode, value),
            ("unpackb", objects.unpackb, msgpack.unpackb, dec.decode, data),
        )
        for op, ours, ref1, ref2, arg in rows:
            a, b, c = per_call_ns((ours, ref1, ref2), arg, args.seconds)
            print(f"{op + ' ' + name:<18}{a:>10.0f}{b:>12.0f}{c:>12.0f}{b / a:>12.2f}{c / a:>12.2f}")
    print(f"(packed sizes: cookie {len(objects.packb(cookie_value()))} B, mixed {len(objects.packb(mixed_array()))} B)")


if __name__ == "__main__":
    main()
