"""qzpyserver.objects: byte-exact cases, round trips and hostile input."""

import functools
import math
import threading

import pytest

from qzpyserver.objects import (
    DMP, FAT, ITP, STP, VFSD, Compression, DomainSet, Ext, Pairs, Raw, Request, Response, Timestamp, Url,
    VfsdFrame, WireError, command_text, decode_object, encode_object, packb, parse_query_value,
    pattern_matches, render_float, unpackb,
)

try:
    from hypothesis import given, settings, strategies as st
except ImportError:  # pragma: no cover
    given = None


@pytest.mark.parametrize("value,hexed", [
    (127, "7f"), (128, "cc80"), (-33, "d0df"), (2**63, "cf8000000000000000"), (2**64 - 1, "cfffffffffffffffff"),
    (1.0, "cb3ff0000000000000"), ("", "a0"), (b"", "c400"), ([], "90"), ({}, "80"), (None, "c0"),
    (Ext(5, b"abc"), "c70305616263"), (Ext(5, bytes(16)), "d805" + "00" * 16),
    (Timestamp(1, 0), "d6ff00000001"), (Timestamp(1, 5), "d7ff0000001400000001"),
    (Timestamp(-1, 0), "c70cff00000000ffffffffffffffff"),
    (Pairs([("a", 1), ("a", 2)]), "82a16101a16102"),
])
def test_packb_bytes(value, hexed):
    assert packb(value).hex() == hexed
    back = unpackb(packb(value), pairs=isinstance(value, Pairs))
    assert back == value


@pytest.mark.parametrize("hexed,kwargs,expected", [
    ("ca3f800000", {}, 1.0),
    ("cf7fffffffffffffff", {}, 2**63 - 1),
    ("d41401", {}, b"\x01"),
    ("d41c01", {}, Ext(28, b"\x01")),
    ("d41401", {"raw_ext": False}, Ext(20, b"\x01")),
    ("a26869", {"raw_strings": True}, b"hi"),
    ("82a16101a16102", {}, {"a": 2}),
    ("82a16101a16102", {"pairs": True}, [("a", 1), ("a", 2)]),
])
def test_unpackb_options(hexed, kwargs, expected):
    assert unpackb(bytes.fromhex(hexed), **kwargs) == expected


@pytest.mark.parametrize("data,message", [
    (b"", "truncated wire buffer"),
    (bytes.fromhex("dfffffffff"), "truncated wire buffer"),
    (bytes.fromhex("c1"), "invalid wire data: ReservedMarker"),
    (bytes.fromhex("a2c328"), "invalid wire data: InvalidUtf8"),
    (bytes.fromhex("c0c0"), "invalid wire data: TrailingBytes"),
    (b"\x91" * 1025 + b"\x01", "invalid wire data: DepthLimit"),
])
def test_unpackb_errors(data, message):
    with pytest.raises(WireError) as e:
        unpackb(data)
    assert str(e.value) == message
    assert isinstance(e.value, ValueError)


def test_hostile_msgpack_never_crashes():
    assert unpackb(b"\x91" * 1024 + b"\x01") is not None
    full = packb({"client": {"domain": "a~b", "type": 4}, "list": [1, 2.5, b"x" * 300, Timestamp(5, 6)]})
    for n in range(len(full)):
        with pytest.raises(WireError, match="truncated wire buffer"):
            unpackb(full[:n])


def test_packb_limits():
    deep = []
    for _ in range(512):
        deep = [deep]
    with pytest.raises(WireError, match="DepthLimit"):
        packb(deep)
    packb(deep[0])
    loop = []
    loop.append(loop)
    with pytest.raises(WireError):
        packb(loop)
    with pytest.raises(OverflowError):
        packb(2**64)
    with pytest.raises(TypeError):
        packb(object())
    with pytest.raises(WireError, match="value too large"):
        packb(Timestamp(0, 10**9))


class _Int(int):
    pass


class _Float(float):
    pass


class _Str(str):
    pass


class _Bytes(bytes):
    pass


class _List(list):
    pass


class _Dict(dict):
    pass


# Every header size boundary and every scalar type with its subclass: the
# exact built-in types are packed by a faster path than their subclasses,
# and containers pack their items by yet another, so each case is checked
# alone and as an item of each container kind.
@pytest.mark.parametrize("value,hexed", [
    (0, "00"), (-1, "ff"), (-32, "e0"), (-33, "d0df"), (-128, "d080"), (-129, "d1ff7f"), (-32768, "d18000"),
    (-32769, "d2ffff7fff"), (-2**31, "d280000000"), (-2**31 - 1, "d3ffffffff7fffffff"),
    (-2**63, "d38000000000000000"), (255, "ccff"), (256, "cd0100"), (65535, "cdffff"), (65536, "ce00010000"),
    (2**32 - 1, "ceffffffff"), (2**32, "cf0000000100000000"), (2**63 - 1, "cf7fffffffffffffff"),
    (_Int(300), "cd012c"), (True, "c3"), (False, "c2"), (None, "c0"),
    # float64 always, even where float32 would hold the value exactly
    (1.5, "cb3ff8000000000000"), (-0.0, "cb8000000000000000"), (math.inf, "cb7ff0000000000000"),
    (_Float(0.5), "cb3fe0000000000000"),
    ("", "a0"), ("\u00e9", "a2c3a9"), ("a" * 31, "bf" + "61" * 31), ("a" * 32, "d920" + "61" * 32),
    ("a" * 255, "d9ff" + "61" * 255), ("a" * 256, "da0100" + "61" * 256), ("a" * 65535, "daffff" + "61" * 65535),
    ("a" * 65536, "db00010000" + "61" * 65536), (_Str("ab"), "a26162"),
    (b"", "c400"), (b"\x01" * 255, "c4ff" + "01" * 255), (b"\x01" * 256, "c50100" + "01" * 256),
    (b"\x01" * 65536, "c600010000" + "01" * 65536), (_Bytes(b"ab"), "c4026162"),
    (bytearray(b"ab"), "c4026162"), (memoryview(b"ab"), "c4026162"),
    ([0] * 15, "9f" + "00" * 15), ([0] * 16, "dc0010" + "00" * 16), ((0,) * 16, "dc0010" + "00" * 16),
    ([None] * 65536, "dd00010000" + "c0" * 65536), (_List([1]), "9101"), (((),), "9190"),
    ({i: i for i in range(15)}, "8f" + "".join(f"{i:02x}" * 2 for i in range(15))),
    ({i: i for i in range(16)}, "de0010" + "".join(f"{i:02x}" * 2 for i in range(16))),
    (_Dict(a=1), "81a16101"), ({(1, 2): [3]}, "81920102" + "9103"),
], ids=lambda v: type(v).__name__ if not isinstance(v, str) or len(v) > 12 else None)
def test_packb_shortest_forms_everywhere(value, hexed):
    want = bytes.fromhex(hexed)
    assert packb(value) == want
    assert packb([value]) == b"\x91" + want
    assert packb((value,)) == b"\x91" + want
    assert packb(_List([value])) == b"\x91" + want
    assert packb({"k": value}) == b"\x81\xa1k" + want
    assert packb(Pairs([(value, value)])) == b"\x81" + want + want
    try:
        hash(value)
    except TypeError:
        return
    assert packb({value: None}) == b"\x81" + want + b"\xc0"


@pytest.mark.parametrize("n", range(40))
def test_packb_copies_every_payload_length(n):
    text = "".join(chr(97 + i % 26) for i in range(n)) + "\u00e9"  # distinct bytes, one wide character
    raw = bytes(range(1, n + 1))
    want_text = bytes([0xa0 | (n + 2)]) if n + 2 < 32 else bytes([0xd9, n + 2])
    want_text += text.encode()
    want_raw = bytes([0xc4, n]) + raw
    assert packb(text) == want_text and packb(raw) == want_raw
    assert packb({text: raw}) == b"\x81" + want_text + want_raw
    assert packb([raw, text]) == b"\x92" + want_raw + want_text


def test_packb_long_output():
    # Past the packer's first block, grown by one small value at a time.
    items = ["x" * (i % 40) for i in range(3000)]
    assert packb(items) == b"\xdc\x0b\xb8" + b"".join(packb(s) for s in items)
    assert unpackb(packb({"a": items, "b": bytes(70000)})) == {"a": items, "b": bytes(70000)}


@pytest.mark.parametrize("wrap", [
    lambda v: [v], lambda v: (v,), lambda v: {"k": v}, lambda v: _List([v]), lambda v: _Dict(k=v),
    lambda v: Pairs([("k", v)]),
], ids=["list", "tuple", "dict", "list-subclass", "dict-subclass", "pairs"])
def test_packb_depth_limit_of_every_container(wrap):
    deep = []
    for _ in range(511):
        deep = wrap(deep)
    packb(deep)  # levels 0..511
    with pytest.raises(WireError, match="DepthLimit"):
        packb(wrap(deep))


@pytest.mark.parametrize("value,error,message", [
    (object(), TypeError, "can not serialize 'object' object"),
    (2**64, OverflowError, "int too big to pack"),
    (-2**63 - 1, OverflowError, "int too big to pack"),
    (_Int(2**64), OverflowError, "int too big to pack"),
    ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
    (Pairs([1]), TypeError, "Pairs items must be (key, value) tuples"),
    (Timestamp(0, 10**9), WireError, "value too large for wire encoding"),
])
def test_packb_refusals_at_any_depth(value, error, message):
    for wrapped in (value, [value], (1, value), {"k": value}, {"k": [None, value]}, _Dict(k=value)):
        with pytest.raises(error) as info:
            packb(wrapped)
        assert message in str(info.value)


def test_request_bytes():
    assert Request("qz://a/").to_bytes().hex() == "2a0007717a3a2f2f612f"
    post = Request("qz://a/", method="POST")
    assert Request.from_bytes(post.to_bytes()).method == "post"
    assert Request("qz://a/", transport="qz:quik:net", method="put").to_bytes()[1] == 0x33
    Request("qz://a/", route="r" * 255).to_bytes()
    with pytest.raises(WireError, match="invalid wire data: route"):
        Request("qz://a/", route="r" * 256).to_bytes()


def test_request_round_trip_and_head():
    cookies = Pairs([("client", {"type": 4, "domain": "x~y"}), ("client", None)])
    req = Request(Url.parse("x~qz://[::1]:443/p?a=1#f"), route="api", cookies=cookies,
                  payload=STP({"k": [1, 2]}), version=1)
    data = req.to_bytes()
    back = Request.from_bytes(data)
    assert back.url == req.url
    assert back.cookies == cookies
    assert back.version == 1
    assert isinstance(back.payload, bytes)
    assert back.payload_object() == STP({"k": [1, 2]})
    assert isinstance(back.payload, STP)
    head = Request.read_head(data)
    assert head.payload_mode == 2
    assert head.head_length + head.payload_length == len(data)
    assert req.head_bytes() == data[:head.head_length]
    with pytest.raises(WireError, match="truncated"):
        Request.from_bytes(data[:-1])
    with pytest.raises(WireError, match="Trailing bytes"):
        Request.from_bytes(data + b"\0")


def test_payload_object_keeps_bytes_on_failure():
    req = Request.from_bytes(Request("qz://a/", payload=b"\x00\x06").to_bytes())
    with pytest.raises(WireError, match="Invalid TempDataObject data"):
        req.payload_object()
    assert req.payload == b"\x00\x06"


@pytest.mark.parametrize("command,hexed,back", [
    (200, "1f00c8", 200), (3, "13", 3), ("ok", "02", True), (True, "02", True), (False, "00", False),
    ("hello", "2568656c6c6f", "hello"), (b"\xff", "31ff", b"\xff"),
])
def test_response_bytes(command, hexed, back):
    data = Response(command).to_bytes()
    assert data.hex() == hexed
    r = Response.from_bytes(data)
    assert r.command == back and type(r.command) is type(back)


def test_response_fields():
    r = Response.from_bytes(Response("qz:app:404", cookies={"a": 1}, payload=b"xyz", version=2).to_bytes())
    assert (r.command, r.cookies, r.payload, r.version) == ("qz:app:404", [("a", 1)], b"xyz", 2)
    assert Response.from_bytes(b"\x1c").command == 12
    assert Response(404).command_text == "qz:error:404"
    assert [command_text(c) for c in (True, False, 200, "x", b"a\xffb")] == [
        "ok", "qz:error:false", "ok", "x", "a\ufffdb"]
    with pytest.raises(WireError, match="invalid utf-8 in command"):
        Response.from_bytes(b"\x22\xff\xfe")


@pytest.mark.parametrize("text,host,port,rendered", [
    ("qz://a/b", "a", None, "qz://a/b"),
    ("://a", "a", None, "qz://a/"),
    ("qz://1.2.3.4:8080/", "::ffff:1.2.3.4", 8080, "qz://[::ffff:1.2.3.4]:8080/"),
    ("qz://127.0.0.1:80/", "::1", 80, "qz://[::1]:80/"),
    ("qz://[::1]/", "::1", None, "qz://[::1]/"),
    ("file:///etc", None, None, "file:///etc"),
])
def test_url_parse(text, host, port, rendered):
    u = Url.parse(text)
    assert (u.host, u.port, str(u)) == (host, port, rendered)


@pytest.mark.parametrize("text,kind", [
    ("qz://", "MissingSeparator"), ("a~b~c~qz://h/", "BadTagPrefix"), ("qz:///etc", "EmptyAuthority"),
    ("qz://[]/", "BadAuthority"), ("qz://h:8a/", "BadAuthority"), ("qz://h%20/", "BadAuthority"),
])
def test_url_errors(text, kind):
    with pytest.raises(ValueError, match=kind):
        Url.parse(text)


def test_url_query_and_tags():
    u = Url.parse("x~y~s://h/p?a=1&a=2&b&c='q'&d=(1, 2)&e=9223372036854775808#frag")
    assert (u.outer_tag, u.inner_tag, u.scheme, u.fragment) == ("x", "y", "s", "frag")
    assert u.query == [("a", 2), ("b", None), ("c", "q"), ("d", "(1, 2)"), ("e", "9223372036854775808")]
    assert isinstance(u.query[3][1], Raw) and not isinstance(u.query[2][1], Raw)
    assert str(u) == "x~y~s://h/p?a=2&b&c=q&d=(1, 2)&e=9223372036854775808#frag"
    assert u.render(0x10 | 0x20) == "/p?a=2&b&c=q&d=(1, 2)&e=9223372036854775808"


@pytest.mark.parametrize("text,value", [
    ("0x_ff", 255), ("1__0", "1__0"), ("007", "007"), ("000", 0), ("1.e5", 1e5), (".5", 0.5), ("5.", 5.0),
    ("1e", "1e"), ("'it''s'", "'it''s'"), ("  ", "  "), ("True", True), ("None", None),
])
def test_query_values(text, value):
    got = parse_query_value(text)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("value", [1e16, 1e15, 0.0001, 0.00001, 1.5, -0.0, 1.5e300, 0.1, 5e-324, 1 / 3, math.inf])
def test_render_float_is_repr(value):
    assert render_float(value) == repr(value)


def test_containers_round_trip():
    objs = [
        ITP(12, b"plain"), ITP(2, b"z" * 500), ITP("custom", b"x", number=7),
        STP({"a": [1, None]}, number=70000, compression=Compression.zstd(3)),
        VFSD("disk", [VfsdFrame(1, "a", bytes(32), 5, b"p"), VfsdFrame(2, "b", b"\x01" * 32, 0)], aux=(1, 2, 3)),
        FAT(1024, bytes(64), checksum=bytes(16)),
        DMP(1, "DataModels.ModelAllowO", {"k": 1}),
    ]
    for obj in objs:
        data = encode_object(obj)
        back = decode_object(data)
        if isinstance(obj, ITP) and obj.compression is None:
            assert back.compression is not None
            back.compression = None
        assert back == obj
    assert encode_object(ITP(2, b"abc"))[6 - 1] == 0x82
    assert encode_object(ITP(12, b"abc")).hex() == "0001000c0000616263"
    assert decode_object(bytes.fromhex("00020000c0")) == STP(None)


@pytest.mark.parametrize("data,message", [
    (b"\x00", "truncated wire buffer"),
    (bytes.fromhex("0006"), "invalid wire data: Invalid TempDataObject data"),
    (bytes.fromhex("00020000c0c0"), "invalid wire data: bad msgpack payload"),
    (bytes.fromhex("0001000000 00"), "invalid wire data: ITP interpretator type 0 is invalid"),
    (bytes.fromhex("00010048 00 00"), "invalid wire data: Unknown standard interpretator code"),
    (bytes.fromhex("0002 00 c0 c0"), "invalid wire data: pretrained map decompression not implemented"),
])
def test_container_errors(data, message):
    with pytest.raises(WireError) as e:
        decode_object(data)
    assert str(e.value) == message


@pytest.mark.parametrize("obj,message", [
    (FAT(1023, bytes(32)), "FAT part_size must be >= 1024 bytes"),
    (FAT(1024, bytes(64), part_count=3), "FAT manifest part count mismatch"),
    (FAT(1024, b""), "parts_count must be > 0"),
    (VFSD("n", [VfsdFrame(1, "a", bytes(31), 0)]), "vfsd frame abs_id"),
    (ITP(1), "ITP standard code must be >= 2"),
    (STP(1, compression=Compression(True, True, 0, 0)), "pretrained map compression not implemented"),
])
def test_container_encode_errors(obj, message):
    with pytest.raises(WireError, match=message):
        encode_object(obj)


class _Meddling(Timestamp):
    """A Timestamp whose reading runs `action`: Python code that runs while
    the container holding it is being packed, as another thread could."""

    __slots__ = ("action",)

    def __init__(self):
        self.action = None
        super().__init__(0)

    @property
    def seconds(self):
        if self.action is not None:
            self.action()
        return 0

    @seconds.setter
    def seconds(self, _):
        pass


# (builds (container around m, what reading m does to it), outcome)
MEDDLING = [
    pytest.param(lambda m: ((d := {"a": m, "b": 1}), d.clear),
                 RuntimeError("dictionary changed size during iteration"), id="dict-emptied"),
    pytest.param(lambda m: ((d := {"a": m}), lambda: d.setdefault("b", 1)),
                 RuntimeError("dictionary changed size during iteration"), id="dict-grown"),
    pytest.param(lambda m: ((d := {(m, 1): 1, "b": 2}), d.clear),
                 RuntimeError("dictionary changed size during iteration"), id="dict-emptied-from-its-key"),
    # The value not yet read is replaced (and freed): the new one is packed.
    pytest.param(lambda m: ((d := {"a": m, "b": "x" * 40}), lambda: d.__setitem__("b", "y" * 40)),
                 {"a": Timestamp(0), "b": "y" * 40}, id="dict-value-replaced"),
    pytest.param(lambda m: ((d := {"a": [m, 1]}), d.clear),
                 RuntimeError("dictionary changed size during iteration"), id="dict-emptied-from-inside"),
    pytest.param(lambda m: ((lst := [m, 1, 2]), lst.clear), IndexError("list index out of range"),
                 id="list-emptied"),
    # The inner list is being packed when the outer one drops it: it stays
    # alive until it is done, and the outer list was already complete.
    pytest.param(lambda m: ((lst := [[m, 1]]), lst.clear), [[Timestamp(0), 1]], id="list-dropping-its-item"),
]


@pytest.mark.parametrize("encode,decode", [
    (packb, unpackb),
    (lambda v: encode_object(STP(v)), lambda b: decode_object(b).value),
], ids=["packb", "stp"])
@pytest.mark.parametrize("make,outcome", MEDDLING)
def test_a_container_changed_while_it_is_packed(encode, decode, make, outcome):
    m = _Meddling()
    value, m.action = make(m)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as info:
            encode(value)
        assert str(info.value) == str(outcome)
    else:
        assert decode(encode(value)) == outcome


def test_packb_while_other_threads_change_the_containers():
    # Without a GIL nothing serialises the packer and the writers: every
    # call must give a whole message or the error a Python loop would raise.
    lst = [f"s{i}" * 3 for i in range(40)]
    d = {f"k{i}": [i * 1.5, f"v{i}" * 2] for i in range(40)}
    done = threading.Event()
    seen = []

    def pack():
        while not done.is_set():
            for v in (lst, d, (lst, d)):
                try:
                    seen.append(type(unpackb(packb(v))))
                except (RuntimeError, IndexError) as e:
                    seen.append(type(e))

    def mutate(start):
        for i in range(start, start + 20000):
            lst.append(str(i) * 5)
            lst.append(i * 1.1)
            if len(lst) > 60:
                del lst[:30]
            if i % 13 == 0:
                lst[:] = [b"x" * (i % 50)] * 10
            d[f"k{i % 80}"] = [str(i) * 4, float(i)]
            if i % 11 == 0:
                d.pop(f"k{(i + 3) % 80}", None)

    packers = [threading.Thread(target=pack) for _ in range(2)]
    writers = [threading.Thread(target=mutate, args=(i,)) for i in (0, 50000)]
    for t in packers + writers:
        t.start()
    for t in writers:
        t.join()
    done.set()
    for t in packers:
        t.join()
    assert seen and set(seen) <= {list, dict, RuntimeError, IndexError}


def test_domain_patterns():
    assert pattern_matches("*~example", "a~example")
    assert not pattern_matches("*~example", "~example")
    assert not pattern_matches("*~example", "a.b~example")
    assert pattern_matches("**~example", "a.b~example")
    assert pattern_matches("**", "")
    assert not pattern_matches("**", "a" * 9000)
    s = DomainSet(["node.example", "*~layer"])
    assert "node.example" in s and "a~layer" in s and "a.b~layer" not in s


if given is not None:
    scalars = (st.none() | st.booleans() | st.integers(min_value=-2**63, max_value=2**64 - 1)
               | st.floats(allow_nan=False) | st.text() | st.binary()
               | st.builds(Timestamp, st.integers(-2**63, 2**63 - 1), st.integers(0, 10**9 - 1))
               | st.builds(Ext, st.integers(0, 127).filter(lambda t: not (17 <= t <= 27 or t == 29)), st.binary()))
    values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=5)
                          | st.dictionaries(st.text(max_size=5), inner, max_size=5), max_leaves=30)

    @settings(max_examples=300, deadline=None)
    @given(values)
    def test_msgpack_round_trip(value):
        data = packb(value)
        assert unpackb(data) == value
        assert packb(unpackb(data)) == data

    @settings(max_examples=300, deadline=None)
    @given(st.binary(max_size=64))
    def test_arbitrary_bytes_never_crash(data):
        for fn in (decode_object, Request.from_bytes, Response.from_bytes, functools.partial(unpackb, pairs=True)):
            try:
                fn(data)
            except WireError:
                pass
        try:
            unpackb(data)
        except WireError:
            pass
        except TypeError as e:
            # The one refusal beyond the wire errors: a map keyed by a list or
            # a map cannot become a dict (as Pairs above it decodes).
            assert str(e).startswith("unhashable type: ")

    @settings(max_examples=300, deadline=None)
    @given(st.floats())
    def test_render_float_property(value):
        assert render_float(value) == repr(value)

    @settings(max_examples=200, deadline=None)
    @given(st.one_of(st.booleans(), st.integers(0, 2**62 - 1), st.text(), st.binary()),
           st.dictionaries(st.text(max_size=4), st.integers(-2**63, 2**64 - 1), max_size=3),
           st.none() | st.binary(max_size=20), st.integers(0, 3))
    def test_response_round_trip(command, cookies, payload, version):
        r = Response.from_bytes(Response(command, cookies, payload, version).to_bytes())
        want = True if command == "ok" else command
        assert r.command == want and type(r.command) is type(want)
        assert dict(r.cookies) == cookies and r.payload == payload and r.version == version
