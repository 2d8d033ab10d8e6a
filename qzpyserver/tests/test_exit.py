"""Interpreter exit with a server still running."""
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import secrets
    from qzpyserver import NativeServer, devca

    ident = devca.make_test_identity("exit~test")
    srv = NativeServer.start_real(
        bind_addr="127.0.0.1:0", served_domain="exit~test",
        signing_key_expanded=ident.signing_key, cert=ident.cert, ca_pub=ident.ca_pub,
        cookie_secret=secrets.token_bytes(32), rcms_id=1, kdc_inbound_keys=[],
        kdc_domain=None, second_kdc_domain=None, workers=2,
        routes=[("*", "*", "/", None, False)], dispatch=lambda *a: None, dispatch_stream=lambda *a: None,
        default_cors=None, group_cors={}, dep_fields=(None, False, 65536, None, None))
    print("started", srv.local_addr(), flush=True)
    # No stop(): the exit hook must stop the cluster.
    """
)


def test_exit_with_a_running_server_is_clean():
    r = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("started")
