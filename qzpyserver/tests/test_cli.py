"""The command line as a user runs it: ``serve`` in one process, ``request``
in another, and the server stopped by SIGTERM."""

import signal
import subprocess
import sys
import textwrap

import pytest

from qzpyserver import __main__ as cli
from qzpyserver import devca

NODE = "node~cli"

APP = textwrap.dedent("""
    import textwrap

    from qzpyserver import App, Response

    app = App()

    @app.post("/echo/{n:int}")
    async def echo(req, n):
        return Response("echoed", cookies={"n": n}, payload={"got": req.payload, "peer": req.peer_domain})
""")


def run_cli(cwd, *args):
    return subprocess.run([sys.executable, "-m", "qzpyserver", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=60)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    devca.init_ca(d / "ca")
    devca.issue_to_files(d / "ca", NODE, 1, d / "node")
    devca.issue_to_files(d / "ca", "me~cli", 1, d / "me")
    (d / "myapp.py").write_text(APP)
    (d / "data.bin").write_bytes(b"\x00from a file")
    return d


def test_serve_request_and_sigterm(files):
    serve = subprocess.Popen(
        [sys.executable, "-m", "qzpyserver", "serve", "myapp:app", "--identity", "node", "--ca", "ca",
         "--bind", "127.0.0.1:0", "--workers", "2"], cwd=files, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        first = serve.stdout.readline()
        assert first.startswith(f"serving myapp:app as {NODE} on 127.0.0.1:") and first.endswith(" with 2 workers\n")
        addr = first.split(" on ")[1].split(" ")[0]
        got = run_cli(files, "request", f"qz://{NODE}/echo/5", "--to", addr, "--identity", "me", "--ca", "ca",
                      "--method", "post", "--data", "@data.bin")
        assert (got.returncode, got.stderr) == (0, "")
        assert got.stdout == ("command: echoed\n"
                              "cookies: {'n': 5}\n"
                              "payload: {'got': b'\\x00from a file', 'peer': 'me~cli'}\n")
        serve.send_signal(signal.SIGTERM)
        out, err = serve.communicate(timeout=60)
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.communicate()
    assert serve.returncode == 0, err
    assert out == "stopped\n"


# (arguments after the files, exit code, stderr fragment)
CLI_ERRORS = [
    (["request", "qz://node~cli/", "--to", "127.0.0.1:9", "--identity", "nobody", "--ca", "ca"], 1,
     "error: nobody.cert: no such file"),
    (["request", "qz://node~cli/", "--to", "nowhere", "--identity", "me", "--ca", "ca"], 1,
     "error: bad server_addr 'nowhere': invalid socket address syntax"),
    (["request", "qz://node~cli/", "--to", "127.0.0.1:9", "--identity", "me", "--ca", "ca", "--data", "@missing"],
     1, "error: [Errno 2] No such file or directory: 'missing'"),
    (["serve", "myapp", "--identity", "node", "--ca", "ca"], 1, "error: expected MODULE:APP, got 'myapp'"),
    (["serve", "myapp:APP", "--identity", "node", "--ca", "ca"], 1, "error: myapp has no APP"),
    (["serve", "nomodule:app", "--identity", "node", "--ca", "ca"], 1, "error: cannot import nomodule: "),
    (["serve", "myapp:textwrap", "--identity", "node", "--ca", "ca"], 1, "error: myapp:textwrap is module, not an App"),
]


@pytest.mark.parametrize("args,code,message", CLI_ERRORS)
def test_cli_errors(files, monkeypatch, capsys, args, code, message):
    monkeypatch.chdir(files)
    monkeypatch.syspath_prepend(str(files))
    try:
        rc = cli.main(args)
    except SystemExit as e:  # what python -m prints and exits 1 with
        rc, text = 1, str(e)
    else:
        text = capsys.readouterr().err
    assert rc == code and message in text
