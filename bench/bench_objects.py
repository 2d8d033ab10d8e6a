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


def per_call_ns(fn, arg, seconds):
    n = 1000
    while True:
        t = timeit.timeit(lambda: fn(arg), number=n)
        if t > seconds / 5:
            break
        n *= 4
    best = min(timeit.repeat(lambda: fn(arg), number=n, repeat=5))
    return best / n * 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=0.5)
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
            a = per_call_ns(ours, arg, args.seconds)
            b = per_call_ns(ref1, arg, args.seconds)
            c = per_call_ns(ref2, arg, args.seconds)
            print(f"{op + ' ' + name:<18}{a:>10.0f}{b:>12.0f}{c:>12.0f}{b / a:>12.2f}{c / a:>12.2f}")
    print(f"(packed sizes: cookie {len(objects.packb(cookie_value()))} B, mixed {len(objects.packb(mixed_array()))} B)")


if __name__ == "__main__":
    main()
