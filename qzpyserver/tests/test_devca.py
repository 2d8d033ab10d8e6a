"""Development CA: files, modes, certificates checked by the native parser."""

import os
import stat
import subprocess
import sys
import time

import pytest

from qzpyserver import _qzserver, devca


@pytest.fixture(scope="module")
def ca():
    return devca.generate_keypair()


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "qzpyserver", *args], capture_output=True, text=True, cwd=cwd)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_cli_init_issue_inspect_verify(tmp_path):
    ca_dir = tmp_path / "ca"
    r = run_cli("ca", "init", str(ca_dir))
    assert r.returncode == 0, r.stderr
    assert len((ca_dir / "ca.pub").read_bytes()) == 2592
    assert len((ca_dir / "ca.key").read_bytes()) == 4896
    assert mode(ca_dir / "ca.key") == 0o600
    assert run_cli("ca", "init", str(ca_dir)).returncode != 0  # never silently replaces a CA

    prefix = tmp_path / "node"
    r = run_cli("ca", "issue", str(ca_dir), "--domain", "node~test, *~test", "--days", "2", "--out", str(prefix))
    assert r.returncode == 0, r.stderr
    key = (tmp_path / "node.key").read_bytes()
    assert len(key) == 4896 and mode(tmp_path / "node.key") == 0o600
    cert = (tmp_path / "node.cert").read_bytes()

    r = run_cli("ca", "inspect", str(tmp_path / "node.cert"))
    assert r.returncode == 0 and "node~test, *~test" in r.stdout
    assert key.hex()[:64] not in r.stdout  # the secret key is never shown

    ok = run_cli("ca", "verify", str(tmp_path / "node.cert"), "--ca", str(ca_dir), "--name", "api~test")
    assert ok.returncode == 0 and "ok" in ok.stdout
    bad = run_cli("ca", "verify", str(tmp_path / "node.cert"), "--ca", str(ca_dir), "--name", "a.b~test")
    assert bad.returncode == 1 and "NameMismatch" in bad.stdout
    late = run_cli("ca", "verify", str(tmp_path / "node.cert"), "--ca", str(ca_dir), "--at", str(int(time.time()) + 3 * 86400))
    assert late.returncode == 1 and "Expired" in late.stdout

    # The issued key signs for the certified public key.
    fields = devca.inspect(cert)
    (alg, pub), = fields["algs"]
    assert alg == "ml-dsa-87"
    assert _qzserver._mldsa87_verify(pub, b"m", _qzserver._mldsa87_sign(key, b"m"))


def test_verify_error_kinds(ca):
    ca_pub, ca_sk = ca
    now = 1_700_000_000
    cert, _, _ = devca.issue(ca_sk, "node~test", exp=now)
    other_pub, _ = devca.generate_keypair()
    cases = [
        (cert, ca_pub, "node~test", now, None),
        (cert, ca_pub, None, now, None),
        (cert[:-1], ca_pub, None, now, "Malformed"),
        (b"\x91\x01", ca_pub, None, now, "NotAMap"),
        (cert + b"\xc0", ca_pub, None, now, "TrailingBytes"),
        (b"\x80", ca_pub, None, now, "MissingOrBadField"),
        (cert, ca_pub, "other~test", now, "NameMismatch"),
        (cert, ca_pub, None, now + 1, "Expired"),
        (cert, ca_pub[:-1], None, now, "InvalidCaKey"),
        (cert, other_pub, None, now, "BadCaSignature"),
    ]
    for c, pub, name, at, want in cases:
        assert devca.verify(c, pub, name, now=at) == want, (name, at, want)


def test_identity_for_tests():
    ident = devca.make_test_identity("node~test")
    cert, sk, ca_pub = ident
    assert devca.verify(cert, ca_pub, "node~test") is None
    assert len(sk) == 4896
    assert "signing_key=<secret>" in repr(ident) and sk.hex()[:32] not in repr(ident)
    # Identities from the shared test CA trust each other.
    assert devca.make_test_identity("peer~test").ca_pub == ca_pub


def test_issue_refuses_bad_input(ca, tmp_path):
    _, ca_sk = ca
    with pytest.raises(ValueError):
        devca.issue(ca_sk, "node~test", days=0)
    with pytest.raises(ValueError):
        devca.issue(b"\x00" * 10, "node~test", days=1)
    with pytest.raises(devca.DevCaError):
        devca.load_ca(tmp_path)
