"""End-to-end tests of the WebSocket applications: the real vexaserver from a
private bundle copy, real PHP, and WebSocket clients of the tests' own.

    python3 wsapps_e2e.py --build BUILD --group protocol|global|relay|churn|identity|stall|bounds|sends
"""

import asyncio
import binascii
import http.client
import fcntl
import json
import os
import re
import signal
import socket
import struct
import sys
import termios
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

import vexa_e2e as e2e  # noqa: E402
from wsclient import Closed, WsClient, install_fixture, processes_under, start_message, wait_no_processes  # noqa: E402

MIB = 1 << 20


STDIN_LINE = re.compile(r'^\{ "id" : "1", "msg" : "", "type" : "c", "cpdata" : "([0-9A-F]+)" \}$')


def group_arg():
    for i, a in enumerate(sys.argv):
        if a == "--group" and i + 1 < len(sys.argv):
            return sys.argv[i + 1]
    return "protocol"


def wait_count(srv, text, n, timeout=10.0):
    end = time.monotonic() + timeout
    while srv.output().count(text) < n:
        if time.monotonic() > end:
            raise AssertionError(f"expected {n} x {text!r}; output:\n{srv.output()}")
        time.sleep(0.05)


def proj_path(srv):
    return srv.wait_for("Project Path:- ").split("Project Path:- ", 1)[1]


pid_alive = e2e.pid_alive


def wait_pid_gone(pid, timeout=5.0):
    end = time.monotonic() + timeout
    while pid_alive(pid):
        if time.monotonic() > end:
            raise AssertionError(f"process {pid} still runs")
        time.sleep(0.05)


def wait_one_process(env, name, what, timeout=5.0):
    """Waits until exactly one live process of the application `name` is left."""
    end = time.monotonic() + timeout * e2e.SLOW
    while True:
        left = [p for p in processes_under(env.bundle.root) if f"--ctrl {name} " in p[2] and p[1] != "Z"]
        if len(left) == 1:
            return
        assert time.monotonic() < end, f"{what}: processes {left}"
        time.sleep(0.05)


class Env:
    """One server for a group of tests."""

    def __init__(self):
        self.bundle = e2e.TestBundle(e2e.build_dir())
        self.bundle.__enter__()
        install_fixture(self.bundle, "wsprobe.php")
        self.srv = self.bundle.start(["--port", str(self.bundle.port)])
        self.port = self.bundle.port
        self.proj = proj_path(self.srv)

    def client(self, **kw):
        return WsClient(self.port, **kw)

    def close(self):
        try:
            code, _ = self.srv.stop()
            assert "Sanitizer" not in self.srv.stderr_text(), self.srv.stderr_text()[-4000:]
            assert code == 0, f"exit code {code}"
            wait_no_processes(self.bundle.root, 5)
        finally:
            self.bundle.__exit__(None, None, None)


# ---------------------------------------------------------------------------
# protocol: ids, start data, stdin format, dropped messages, exit and restart

def protocol_tests(env):
    srv = env.srv
    send_error = "Error: WSR:- send Error " + env.proj + " Project Vexa WS App Request "

    def test_start_data_and_stdin_format():
        c1 = env.client()
        c1.send(start_message("wsprobe", {"text": "one", "wconn": "x", "wcon": "fake"}, evt="view", evtp="7"))
        first = c1.recv_data()
        assert first["first"] is True and first["raw"] == ""
        e = first["env"]
        # The first connection after start-up is 1, and PHP sees it in the request description.
        assert e["server"]["HTTP_HTWS_VEXA"] == "1", e["server"]
        assert (e["ctrl"], e["evt"], e["evtp"]) == ("wsprobe", "view", "7")
        cdata = json.loads(e["cdata"])
        assert list(cdata) == ["postdata", "sargv"]
        post = cdata["postdata"]
        assert post["ctrl"] == "wsprobe" and post["token"] == "tok"
        # The starting message carries the server's "wconn" and "wcon" in place of the browser's.
        assert post["bdata"] == {"text": "one", "wconn": "n",
                                 "wcon": {"conid": "1", "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": ""}}
        assert cdata["sargv"]["--port"] == str(env.port)
        assert e["bcookies"].startswith('{ "mtoken" : "tok", "typeappobj" : "obj"'), e["bcookies"]

        # A later message reaches stdin as one wrapped, hex-coded line; a
        # "wconn" (a connection joining) is the server's word only.
        c1.send({"ctrl": "wsprobe", "bdata": {"n": 2, "wconn": "n", "wcon": {"conid": "99"}}, "extra": [1, "a"]})
        second = c1.recv_data()
        assert second["pid"] == first["pid"] and second["first"] is False
        m = STDIN_LINE.match(second["raw"])
        assert m, second["raw"]
        inner = binascii.unhexlify(m.group(1)).decode()
        assert inner.startswith('{ "ctrl" : "wsprobe", "bdata" : { "n" : 2, "wcon" : { "conid" : "1"'), inner
        assert json.loads(inner) == {"ctrl": "wsprobe", "extra": [1, "a"], "bdata": {
            "n": 2, "wcon": {"conid": "1", "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": ""}}}

        # A cookie named mtoken replaces the message's token; the second connection is 2.
        c2 = env.client(headers={"Cookie": "mtoken=fromcookie; sid=s1"})
        c2.send(start_message("wsprobe", {}))
        e2 = c2.recv_data()["env"]
        assert e2["server"]["HTTP_HTWS_VEXA"] == "2"
        assert json.loads(e2["bcookies"]) == {"mtoken": "fromcookie", "typeappobj": "obj", "sid": "s1"}
        c1.close()
        c2.close()
        wait_pid_gone(first["pid"])

    def test_missing_token_then_complete():
        wait_no_processes(env.bundle.root, 5)  # the earlier tests' processes are gone
        c = env.client()
        before = srv.output().count(send_error + "JSON Key not found.")
        msg = start_message("wsprobe", {"a": 1})
        del msg["token"]
        c.send(msg)
        wait_count(srv, send_error + "JSON Key not found.", before + 1)
        c.expect_silence()
        assert not processes_under(env.bundle.root), processes_under(env.bundle.root)
        c.send(start_message("wsprobe", {"a": 2}))
        d = c.recv_data()
        assert d["first"] is True and d["message"]["bdata"]["a"] == 2
        c.close()
        wait_pid_gone(d["pid"])

    def test_bad_messages_are_dropped_silently():
        c = env.client()
        before = srv.output().count(send_error)
        for text in ["not json", json.dumps({"bdata": {}}), json.dumps(start_message("wsprobe", "text")),
                     json.dumps({"ctrl": "wsprobe", "token": "t", "typeappobj": "o", "evt": "", "evtp": ""}),
                     json.dumps(start_message("wsprobe", {}, evtp=None) | {"evtp": None})]:
            c.send(text)
        wait_count(srv, send_error, before + 5)
        c.expect_silence()
        # The connection still works.
        c.send(start_message("wsprobe", {}))
        d = c.recv_data()
        c.close()
        wait_pid_gone(d["pid"])

    def test_exit_and_restart():
        c = env.client()
        c.send(start_message("wsprobe", {"text": "exit"}))
        d1 = c.recv_data()
        wait_pid_gone(d1["pid"])
        time.sleep(0.2)  # the exit reaches the connection's set
        ended = send_error + "the application wsprobe has ended, message dropped"
        before = srv.output().count(ended)
        c.send({"ctrl": "wsprobe", "bdata": {"late": 1}})  # no start members: dropped
        wait_count(srv, ended, before + 1)
        c.expect_silence()
        c.send(start_message("wsprobe", {"again": 1}))
        d2 = c.recv_data()
        assert d2["first"] is True and d2["pid"] != d1["pid"]
        c.close()
        wait_pid_gone(d2["pid"])

    def test_too_large_start_message():
        c = env.client()
        c.send(start_message("wsprobe", {"blob": "x" * 70000}))
        line = srv.wait_for("too large for the process environment")
        assert line.startswith("Error: WSR:- init Error " + env.proj + " Project Vexa App Request "), line
        c.expect_silence()
        c.send(start_message("wsprobe", {"small": 1}))
        d = c.recv_data()
        assert d["first"] is True and d["message"]["bdata"]["small"] == 1
        c.close()
        wait_pid_gone(d["pid"])

    def test_replies_stderr_and_quit():
        c = env.client()
        c.send(start_message("wsprobe", {}))
        d = c.recv_data()
        c.send({"ctrl": "wsprobe", "bdata": {"stderr": "oops line", "quiet": 1}})
        srv.wait_for("Vexa Error:- oops line")
        c.send({"ctrl": "wsprobe", "bdata": {"plain": "just text", "quiet": 1}})
        # Output before an envelope is noise of that reply: it follows the
        # content, so the item list becomes one body.
        c.send({"ctrl": "wsprobe", "bdata": {}})
        text = c.recv()
        assert text.endswith(",just text"), text
        assert json.loads(text[: -len(",just text")])["response"]["type"] == "jsonweb"
        n = srv.output().count("App Exit wsprobe")
        c.close()
        wait_count(srv, "App Exit wsprobe", n + 1)
        wait_pid_gone(d["pid"])

    def test_broken_input_gives_short_single_lines():
        c = env.client()
        bad_json = "Error:- Invalid JSON "
        n = srv.output().count(bad_json)
        # An unterminated 5 MB string: one line that quotes only its start.
        c.send('{"ctrl" : "wsprobe", "bdata" : "' + "a" * (5 << 20))
        wait_count(srv, bad_json, n + 1, timeout=30)
        line = [ln for ln in srv.output().splitlines() if ln.startswith(bad_json)][-1]
        assert len(line) < 400 and line.endswith("..."), (len(line), line[:200])
        # A reply nested 60000 levels deep is refused with one line; the
        # application's own answer after it arrives, and the server goes on.
        c.send(start_message("wsprobe", {"deep": 60000}))
        d = c.recv_data()
        wait_count(srv, bad_json + "nesting deeper than 512 levels", 1)
        c.send({"ctrl": "wsprobe", "bdata": {"after": 1}})
        assert c.recv_data()["message"]["bdata"]["after"] == 1
        assert srv.output().count(bad_json) == n + 2, srv.output()[-2000:]
        c.close()
        wait_pid_gone(d["pid"])

    return [test_start_data_and_stdin_format, test_missing_token_then_complete,
            test_bad_messages_are_dropped_silently, test_exit_and_restart, test_too_large_start_message,
            test_replies_stderr_and_quit, test_broken_input_gives_short_single_lines]


# ---------------------------------------------------------------------------
# global applications: chat, "sendall", "setglobalm", disconnects

def sendall(t, group, conid, raw, **data):
    d = {"sendtype": t, "groupctrl": group, "datatype": "text", "conid": conid, "rawdata": raw}
    d.update(data)
    return {"aname": "sendall", "data": d}


def send_at_once(sends):
    """Sends each (client, text) from its own thread, all released together."""
    gate = threading.Barrier(len(sends))
    errors = []

    def send(cl, text):
        try:
            gate.wait(5)
            cl.send(text)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=send, args=pair) for pair in sends]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not errors, errors


def told_kept(clients, texts, rnd, timeout):
    """Each window is told that its own first message was kept."""
    for i, cl in enumerate(clients):
        try:
            got = json.loads(cl.recv(timeout))
        except (OSError, TimeoutError) as e:
            raise AssertionError(f"round {rnd}: window {i} was never told its message was kept") from e
        assert got == {"stored": texts[i]}, (rnd, i, got)


def kept_once(env, clients, name, texts, store, rnd):
    """Every window's first message is kept once, in memory and in the file,
    by the one process left of the application."""
    clients[0].send({"ctrl": name, "bdata": {"list": 1}})
    kept = json.loads(clients[0].recv(5 * e2e.SLOW))["list"]
    assert sorted(kept) == sorted(texts), f"round {rnd}: in memory {kept}"
    with open(store) as f:
        stored = json.load(f)
    assert sorted(stored) == sorted(texts), f"round {rnd}: in the file {stored}"
    wait_one_process(env, name, f"round {rnd}")


def global_tests(env):
    srv = env.srv

    def test_chat_three_connections():
        import websockets

        async def run():
            url = f"ws://127.0.0.1:{env.port}/"
            async with websockets.connect(url) as a, websockets.connect(url) as b, websockets.connect(url) as c:
                async def expect(ws, want):
                    while True:
                        m = json.loads(await asyncio.wait_for(ws.recv(), 10))
                        if all(m.get(k) == v for k, v in want.items()):
                            return m
                await a.send(json.dumps(start_message("wschat", {"text": "hello from a"})))
                await expect(a, {"text": "hello from a"})
                await b.send(json.dumps({"ctrl": "wschat", "bdata": {"text": "hi from b"}}))
                for ws in (a, b):
                    await expect(ws, {"text": "hi from b"})
                # C joins after B (the order of two connections' messages is theirs).
                await c.send(json.dumps({"ctrl": "wschat", "bdata": {}}))
                for ws in (a, b, c):
                    await expect(ws, {"event": "joined"})
                await c.send(json.dumps({"ctrl": "wschat", "bdata": {"text": "c speaks"}}))
                for ws in (a, b, c):
                    await expect(ws, {"text": "c speaks"})
                await c.close()
                for ws in (a, b):
                    await expect(ws, {"event": "left"})

        asyncio.run(run())
        srv.wait_for("Global App wschat Started")
        assert len([p for p in processes_under(env.bundle.root) if "wschat" in p[2]]) == 1

    def test_sendall_and_manager():
        a, b, c, d = env.client(), env.client(), env.client(), env.client()
        a.send(start_message("wsprobe", {"ipc": [{"aname": "setglobal", "data": {}}]}))
        first = a.recv_data()
        srv.wait_for("Global App wsprobe Started")
        ida = first["conid"]
        # B and C join: their messages reach the application, whose replies go to A only.
        b.send({"ctrl": "wsprobe", "bdata": {"who": "b"}})
        jb = a.recv_data()
        c.send({"ctrl": "wsprobe", "bdata": {"who": "c"}})
        jc = a.recv_data()
        idb, idc = jb["message"]["bdata"]["wcon"]["conid"], jc["message"]["bdata"]["wcon"]["conid"]
        assert jb["message"]["bdata"]["wconn"] == "n" and jb["pid"] == first["pid"]
        b.expect_silence(0.3)
        b.send({"ctrl": "wsprobe", "bdata": {"who": "b2", "wconn": "n"}})  # a member poses as joining again
        assert "wconn" not in a.recv_data()["message"]["bdata"]
        d.send(start_message("wsecho", {"text": "d here"}))
        idd = d.recv_data()["conid"]
        everyone = {"a": a, "b": b, "c": c, "d": d}

        def run(ipc, sender=b):
            sender.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": ipc}})

        def check(raw, receivers):
            for name, cl in everyone.items():
                if name in receivers:
                    assert cl.recv(5) == raw, (name, raw)
            for name, cl in everyone.items():
                if name not in receivers:
                    cl.expect_silence(0.3)

        run([sendall(1, "wsprobe", int(idb), "t1")])
        check("t1", {"a", "c"})          # members, the creator included, not B
        run([sendall(2, "", int(idc), "t2")])
        check("t2", {"a", "b", "d"})     # every connection but C
        run([sendall(3, "", idd, "t3")])  # a conid in text form, as "wcon" holds it
        check("t3", {"d"})
        run([sendall(4, "wsprobe", int(idb), "t4")])
        check("t4", {"c"})               # the creator holds the name in neither list
        run(sendall(4, "wsecho", int(idb), "one"))  # a single command, not in a list
        check("one", {"d"})              # D runs its own "wsecho"
        run([sendall(1, "nosuch", 0, "t5"), sendall(3, "", 99999, "t6")])
        check(None, set())

        invalid = "Error: WSRQ:- Error OrvantPHP App wsprobe invalid command "
        n = srv.output().count(invalid)
        bad = sendall(2, "", 0, "never")
        del bad["data"]["datatype"]
        run([bad])
        run([{"aname": "setglobalm", "data": {"conid": 99999}}, sendall(2, "", 0, "never")])
        run([])
        wait_count(srv, invalid, n + 3)
        check(None, set())
        # A failing "createprocess" does not end the walk.
        run([{"aname": "createprocess", "data": {"exepath": "/nonexistent/prog", "childid": "x", "param": []}},
             {"aname": "setproxy", "data": {}}, sendall(3, "", int(idd), "after")])
        check("after", {"d"})
        srv.wait_for("Project Vexa App Middle in binding process ")

        run([{"aname": "setglobal", "data": {}}])
        srv.wait_for("Global App wsprobe Already Exist")

        # "setglobalm" moves the replies to C.
        run([{"aname": "setglobalm", "data": {"conid": int(idc)}}])
        srv.wait_for("Global App wsprobe Manager Changed conid:- " + idc)
        a.send({"ctrl": "wsprobe", "bdata": {"from": "a"}})
        assert c.recv_data()["message"]["bdata"]["from"] == "a"
        a.expect_silence(0.3)

        # Every member that leaves is reported to the manager, the creator too.
        for cl, conid in ((a, ida), (b, idb)):
            cl.close()
            ev = c.recv_data()["event"]
            assert ev["evt"] == "wsdiscon" and ev["evtp"] == "d" and ev["bdata"]["t"] == "c", ev
            assert ev["bdata"]["wcon"] == {"conid": conid, "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": ""}, ev
        c.expect_silence(0.3)
        # The creator's member entry went with it: a broadcast to the members reaches C alone.
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [sendall(1, "wsprobe", 0, "members")]}})
        assert c.recv(5) == "members"
        d.expect_silence(0.3)

        # The global application ends; the next complete message starts a per-connection one.
        c.send({"ctrl": "wsprobe", "bdata": {"text": "exit"}})
        c.recv_data()
        wait_pid_gone(first["pid"])
        time.sleep(0.2)
        c.send(start_message("wsprobe", {}))
        again = c.recv_data()
        assert again["first"] is True and again["pid"] != first["pid"]
        c.close()
        d.close()
        wait_pid_gone(again["pid"])

    def test_global_wins_over_own_application():
        x, y = env.client(), env.client()
        x.send(start_message("wsprobe", {}))
        own = x.recv_data()
        y.send(start_message("wsprobe", {"ipc": [{"aname": "setglobal", "data": {}}]}))
        gl = y.recv_data()
        # X's further messages join the global one; its own application hears nothing more.
        x.send({"ctrl": "wsprobe", "bdata": {"to": "global"}})
        got = y.recv_data()
        assert got["pid"] == gl["pid"] and got["message"]["bdata"]["wconn"] == "n"
        x.expect_silence(0.3)
        x.close()
        wait_pid_gone(own["pid"])
        ev = y.recv_data()["event"]
        assert ev["evt"] == "wsdiscon"
        y.close()
        assert pid_alive(gl["pid"])  # a global application outlives its creator

    def test_windows_opening_together_share_one_global_application():
        # Six connections send the sample chat's start message at once to a
        # name no process has yet: each starts a process, the first to become
        # global wins, the others hand their connections over and end. Every
        # window then hears a broadcast; one process is left. Twenty rounds,
        # each under a fresh name (a copy of the sample under that name).
        with open(os.path.join(env.bundle.sample, "pages", "wschat.php")) as f:
            sample = f.read()
        for rnd in range(20):
            name = f"wschat_r{rnd}"
            env.bundle.write_file(os.path.join(env.bundle.sample, "pages", name + ".php"),
                                  sample.replace("'wschat'", f"'{name}'"))
            clients = [env.client() for _ in range(6)]
            send_at_once([(cl, start_message(name, {})) for cl in clients])

            def hear(cl, want, timeout=8.0):
                end = time.monotonic() + timeout
                while True:
                    m = json.loads(cl.recv(max(0.05, end - time.monotonic())))
                    if all(m.get(k) == v for k, v in want.items()):
                        return m

            # Each window is a member once it hears anything (its own "joined").
            for i, cl in enumerate(clients):
                try:
                    hear(cl, {})
                except (OSError, TimeoutError) as e:
                    raise AssertionError(f"round {rnd}: window {i} never joined") from e
            clients[0].send({"ctrl": name, "bdata": {"text": f"ping {rnd}"}})
            for i, cl in enumerate(clients):
                try:
                    hear(cl, {"text": f"ping {rnd}"})
                except (OSError, TimeoutError) as e:
                    raise AssertionError(f"round {rnd}: window {i} missed the broadcast") from e
            # The line may reach the console after the broadcast reached the windows.
            srv.wait_for(f"Global App {name} Started")
            assert srv.output().splitlines().count(f"Global App {name} Started") == 1, srv.output()[-3000:]
            wait_one_process(env, name, f"round {rnd}")
            for cl in clients:
                cl.close()

    def test_windows_opening_together_each_first_message_once():
        # Six windows send their first message at once to a global
        # application that no process serves yet. Each message is kept
        # exactly once, in the application's file and in its memory, and
        # the file is never caught truncated; one process is left. Twenty
        # rounds, each under a fresh name (a copy of the fixture).
        with open(os.path.join(HERE, "fixtures", "wsstore.php")) as f:
            fixture = f.read()
        for rnd in range(20):
            name = f"wsstore_r{rnd}"
            env.bundle.write_file(os.path.join(env.bundle.sample, "pages", name + ".php"), fixture)
            store = os.path.join(env.bundle.sample, "cache", name + ".json")
            clients = [env.client() for _ in range(6)]
            texts = [f"r{rnd} w{i}" for i in range(len(clients))]
            send_at_once([(cl, start_message(name, {"text": t})) for cl, t in zip(clients, texts)])
            told_kept(clients, texts, rnd, 8 * e2e.SLOW)
            kept_once(env, clients, name, texts, store, rnd)
            for cl in clients:
                cl.expect_silence(0.05)
                cl.close()
            with open(store) as f:
                assert sorted(json.load(f)) == sorted(texts), f"round {rnd}: the file changed"

    def test_slow_global_start_each_first_message_once():
        # A global application that takes 2.5 s to reach its first reply (a
        # framework that boots slowly, a loaded machine): three windows send
        # their first message at once, three more while that start is under
        # way. Each message is kept exactly once, in the file and in memory,
        # and one process is left. Two rounds, each under a fresh name.
        with open(os.path.join(HERE, "fixtures", "wsstore.php")) as f:
            fixture = f.read().replace("$startDelay = 0.0;", "$startDelay = 2.5;")
        for rnd in range(2):
            name = f"wsslow_r{rnd}"
            env.bundle.write_file(os.path.join(env.bundle.sample, "pages", name + ".php"), fixture)
            store = os.path.join(env.bundle.sample, "cache", name + ".json")
            clients = [env.client(timeout=60) for _ in range(6)]
            texts = [f"r{rnd} w{i}" for i in range(len(clients))]

            def send_windows(indexes):
                send_at_once([(clients[i], start_message(name, {"text": texts[i]})) for i in indexes])

            t0 = time.monotonic()
            send_windows([0, 1, 2])
            # The start is under way once its process runs; it replies 2.5 s later.
            end = time.monotonic() + 10 * e2e.SLOW
            while not any(f"--ctrl {name} " in p[2] for p in processes_under(env.bundle.root)):
                assert time.monotonic() < end, f"round {rnd}: no process started"
                time.sleep(0.02)
            send_windows([3, 4, 5])
            during = time.monotonic() - t0
            told_kept(clients, texts, rnd, 30 * e2e.SLOW)
            print(f"round {rnd}: the last three sent {during:.2f} s into the start, "
                  f"all kept after {time.monotonic() - t0:.2f} s")
            kept_once(env, clients, name, texts, store, rnd)
            assert srv.output().count(f"Global App {name} Already Exist") == 0, srv.output()[-3000:]
            for cl in clients:
                cl.expect_silence(0.05)
                cl.close()

    def test_per_connection_windows_start_side_by_side():
        # Eight windows of an application that stays per connection start
        # side by side: once its first process has shown that it stays per
        # connection, no window waits for another's start. Each of the eight
        # processes holds its first answer until all eight have started; a
        # window held until an earlier start's first answer would leave that
        # start alone, and its answer would tell so.
        meet = warmed_probe_page(env, "sbs_same", "sbs_meet")
        wait = 30 * e2e.SLOW
        together = {"together": {"dir": meet, "count": 8, "wait": wait}}
        clients = [env.client(timeout=60) for _ in range(8)]
        t0 = time.monotonic()
        send_at_once([(cl, start_message("sbs_same", together)) for cl in clients])
        seen = [cl.recv_data(wait + 30 * e2e.SLOW)["together"] for cl in clients]
        print(f"8 windows of one name answered after {time.monotonic() - t0:.2f} s, each having seen {seen} starts")
        assert seen == [8] * 8, seen
        for cl in clients:
            cl.close()

    def test_retired_process_ends_within_its_grace():
        # Two windows of a name whose processes stay per connection until
        # they ask otherwise start side by side, and both processes ask to
        # become global: the second to ask is retired. It gets "quit" and has
        # its grace to end by itself: it says so before it ends, not killed
        # at once.
        meet = warmed_probe_page(env, "retire_pair", "retire_meet")
        bdata = {"together": {"dir": meet, "count": 2, "wait": 30 * e2e.SLOW}, "quitline": 1,
                 "ipc": [{"aname": "setglobal", "data": {}}]}
        clients = [env.client(timeout=60) for _ in range(2)]
        send_at_once([(cl, start_message("retire_pair", bdata)) for cl in clients])
        srv.wait_for("Global App retire_pair Already Exist", 60 * e2e.SLOW)
        try:
            srv.wait_for("Vexa Error:- wsprobe ", 30 * e2e.SLOW)
        except AssertionError as e:
            raise AssertionError("the retired process was stopped before it could handle its quit") from e
        assert re.search(r"Vexa Error:- wsprobe \d+ quits", srv.output()), srv.output()[-2000:]
        for cl in clients:
            cl.close()

    return [test_chat_three_connections, test_sendall_and_manager, test_global_wins_over_own_application,
            test_windows_opening_together_share_one_global_application,
            test_windows_opening_together_each_first_message_once,
            test_slow_global_start_each_first_message_once, test_per_connection_windows_start_side_by_side,
            test_retired_process_ends_within_its_grace]


# ---------------------------------------------------------------------------
# the application's own child process

def relay_tests(env):
    srv = env.srv

    def test_sample_relay_both_ways():
        c = env.client()
        c.send(start_message("wsrelay", {"text": "abc"}))
        got = [c.recv_data(), c.recv_data()]
        assert {"app": "wsrelay", "event": "onprocesscreate", "childid": "upper"} in got
        assert {"app": "wsrelay", "child": "ABC"} in got
        c.send({"ctrl": "wsrelay", "bdata": {"text": "def"}})
        assert c.recv_data() == {"app": "wsrelay", "child": "DEF"}
        c.send({"ctrl": "wsrelay", "bdata": {"text": "stop"}})
        got = [c.recv_data(), c.recv_data()]
        assert {"app": "wsrelay", "event": "cquit", "childid": "upper"} in got
        srv.wait_for("stdexitp:- App:-wsrelay Child:-upper")
        # A new child starts with the next text.
        c.send({"ctrl": "wsrelay", "bdata": {"text": "ghi"}})
        got = [c.recv_data(), c.recv_data()]
        assert {"app": "wsrelay", "child": "GHI"} in got
        c.close()
        wait_no_processes(env.bundle.root, 5)

    def test_createprocess_once_at_a_time():
        c = env.client()
        create = {"aname": "createprocess",
                  "data": {"exepath": "@php", "childid": "k1", "param": ["-f", "@proj/ws/upper.php"]}}
        c.send(start_message("wsprobe", {"quiet": 1, "ipc": [create]}))
        ev = c.recv_data()["event"]
        assert (ev["evt"], ev["evtp"], ev["bdata"]) == ("onprocesscreate", "k1", []), ev
        assert "ctrl" not in ev
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [create]}})
        c.expect_silence(0.6)       # ignored while the child runs
        children = [p for p in processes_under(env.bundle.root) if "upper.php" in p[2]]
        assert len(children) == 1, children
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "child": "relay me"}})
        assert c.recv_data()["child"] == "RELAY ME"   # the child's line arrives unwrapped
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "child": "stop"}})
        assert c.recv_data()["child"] == "bye"
        ev = c.recv_data()["event"]
        assert (ev["evt"], ev["evtp"]) == ("cquit", "k1")
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [create]}})
        assert c.recv_data()["event"]["evt"] == "onprocesscreate"
        # The application ends while its child runs: both are gone.
        c.close()
        wait_no_processes(env.bundle.root, 5)

    def test_createprocess_after_a_child_that_could_not_start():
        # An executable file that is no program: exec fails.
        notprog = env.bundle.write_file("notaprogram", "no program here\n", 0o755)
        c = env.client()
        failing = {"aname": "createprocess", "data": {"exepath": notprog, "childid": "k0", "param": []}}
        c.send(start_message("wsprobe", {"quiet": 1, "ipc": [failing]}))
        assert c.recv_data()["event"]["evtp"] == "k0"
        srv.wait_for("Error Process:- ")
        good = {"aname": "createprocess",
                "data": {"exepath": "@php", "childid": "k1", "param": ["-f", "@proj/ws/upper.php"]}}
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [good]}})
        ev = c.recv_data()["event"]
        assert (ev["evt"], ev["evtp"]) == ("onprocesscreate", "k1"), ev
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "child": "runs"}})
        assert c.recv_data()["child"] == "RUNS"
        c.close()
        wait_no_processes(env.bundle.root, 5)

    def test_stdexitp_when_the_application_ends_with_its_child():
        create = {"aname": "createprocess",
                  "data": {"exepath": "@php", "childid": "s1", "param": ["-f", "@proj/ws/upper.php"]}}
        line = "stdexitp:- App:-wsprobe Child:-s1"
        for rnd in range(20):
            n = srv.output().count(line)
            c = env.client()
            c.send(start_message("wsprobe", {"quiet": 1, "ipc": [create]}))
            assert c.recv_data()["event"]["evt"] == "onprocesscreate"
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "text": "exit"}})
            try:
                wait_count(srv, line, n + 1, timeout=5)
            except AssertionError as e:
                raise AssertionError(f"run {rnd}: no stdexitp") from e
            c.close()
        wait_no_processes(env.bundle.root, 5)

    return [test_sample_relay_both_ways, test_createprocess_once_at_a_time,
            test_createprocess_after_a_child_that_could_not_start,
            test_stdexitp_when_the_application_ends_with_its_child]


# ---------------------------------------------------------------------------
# many clients that vanish, and the shutdown

def churn_tests(env):
    srv = env.srv

    def test_184_clients_vanish():
        # Nearly as many clients as applications may run at once (192 of the
        # 256 process slots), each with an application; the rest leaves room
        # for the probe below while the vanished ones' processes are reaped.
        clients = []
        errors = []

        def open_some(k):
            try:
                for _ in range(k):
                    cl = WsClient(env.port, timeout=30)
                    cl.send(start_message("wsecho", {"text": "hi"}))
                    assert cl.recv_data(30)["echo"] == "hi"
                    clients.append(cl)
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=open_some, args=(23,), daemon=True) for _ in range(8)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 240
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in threads), f"only {len(clients)} clients started in time"
        assert not errors, errors[:3]
        assert len(clients) == 184
        assert len(processes_under(env.bundle.root)) >= 184
        for cl in clients:
            cl.abort()
        # The server goes on answering meanwhile.
        probe = env.client(timeout=30 * e2e.SLOW)
        probe.send(start_message("wsecho", {"text": "still there"}))
        assert probe.recv_data(30 * e2e.SLOW)["echo"] == "still there"
        probe.close()
        wait_no_processes(env.bundle.root, 30 * e2e.SLOW)

    def test_shutdown_stops_everything():
        a = env.client()
        a.send(start_message("wschat", {"text": "x"}))
        a.recv(10)
        b = env.client()
        b.send(start_message("wsecho", {"text": "y"}))
        b.recv_data()
        running = processes_under(env.bundle.root)
        for name in ("wschat", "wsecho"):
            assert any(name in p[2] and p[1] != "Z" for p in running), running
        code, out = srv.stop()
        assert code == 0, out
        wait_no_processes(env.bundle.root, 5)
        for cl in (a, b):  # each client is told the server goes away
            while True:
                b0, payload = cl.recv_frame(5)
                if b0 & 0x0F == 0x8:
                    assert payload[:2] == b"\x03\xe9", payload
                    break

    return [test_184_clients_vanish, test_shutdown_stops_everything]


# ---------------------------------------------------------------------------
# identity: the connection id and the application name are the server's

# Header fields a client may send to pose as connection 1: every spelling the
# request description would show PHP as HTTP_HTWS_VEXA, and other letter cases.
def forged_id_fields(conid):
    return [("HTWS_VEXA", conid), ("htws_vexa", conid), ("Htws-Vexa", conid), ("HTWS-VEXA", conid),
            ("HTWS_VEXA", conid)]


def identity_tests(env):
    srv = env.srv
    send_error = "Error: WSR:- send Error " + env.proj + " Project Vexa WS App Request "

    def test_page_request_with_a_connection_id_is_a_page():
        # A WebSocket application's page asked with an id field answers as a
        # page at once instead of waiting for messages on its stdin.
        for name, value in forged_id_fields("1")[:4]:
            conn = http.client.HTTPConnection("127.0.0.1", env.port, timeout=15)
            try:
                conn.request("GET", "/wsprobe.html", headers={name: value})
                r = conn.getresponse()
                body = r.read().decode()
            finally:
                conn.close()
            assert r.status == 200 and "is a WebSocket application" in body, (name, r.status, body[:300])
        wait_no_processes(env.bundle.root, 5)

    def test_control_bytes_in_ctrl_start_nothing():
        c = env.client()
        names = ["wsecho\u00000", "wsecho\u00001", "wsecho\u0000", "\u0000wsecho", "wsecho\u0001",
                 "ws\techo", "wsecho\n", "wsecho\u001f", "wsecho\u007f"]
        refused = send_error + '"ctrl" holds a control character'
        before = srv.output().count(refused)
        for name in names:
            c.send(start_message(name, {"text": "x"}))
        wait_count(srv, refused, before + len(names))
        c.expect_silence()
        assert not processes_under(env.bundle.root), processes_under(env.bundle.root)
        # The connection goes on working with a proper name.
        c.send(start_message("wsecho", {"text": "ok"}))
        assert c.recv_data()["echo"] == "ok"
        c.close()
        wait_no_processes(env.bundle.root, 5)

    def test_forged_connection_id_then_sendall_and_ctrl_c():
        victim, observer = env.client(), env.client()
        victim.send(start_message("wsprobe", {}))
        v = victim.recv_data()
        vid = v["conid"]
        attacker = env.client(headers=forged_id_fields(vid))

        # A message for the victim's application stays on the attacker's own
        # connection: it holds no application, and the message starts none.
        before = srv.output().count(send_error + "JSON Key not found.")
        attacker.send({"ctrl": "wsprobe", "bdata": {"from": "attacker"}})
        wait_count(srv, send_error + "JSON Key not found.", before + 1)
        victim.expect_silence()
        attacker.expect_silence(0.1)

        # Its own application sees only the server's id.
        attacker.send(start_message("wsprobe", {}))
        a = attacker.recv_data()
        aid = a["conid"]
        assert aid not in ("", vid) and a["pid"] != v["pid"], (aid, vid)
        ids = {k: val for k, val in a["env"]["server"].items() if k.upper().replace("-", "_") == "HTTP_HTWS_VEXA"}
        assert ids == {"HTTP_HTWS_VEXA": aid}, ids
        victim.expect_silence(0.1)

        # The attacker leaves: only its own application ends.
        attacker.close()
        wait_pid_gone(a["pid"])
        victim.send({"ctrl": "wsprobe", "bdata": {"still": 1}})
        again = victim.recv_data()
        assert again["pid"] == v["pid"] and again["first"] is False and again["conid"] == vid, again

        # "sendall" to every other connection walks the registry.
        victim.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [sendall(2, "", int(vid), "to all")]}})
        assert observer.recv(5) == "to all"
        victim.expect_silence(0.3)

        # Ctrl-C with both connections open ends the server cleanly.
        code, out = srv.stop()
        assert code == 0, out[-4000:]
        assert "Sanitizer" not in srv.stderr_text(), srv.stderr_text()[-4000:]
        wait_no_processes(env.bundle.root, 5)
        for cl in (victim, observer):
            try:
                cl.recv(5)
            except (Closed, OSError):
                pass

    return [test_page_request_with_a_connection_id_is_a_page, test_control_bytes_in_ctrl_start_nothing,
            test_forged_connection_id_then_sendall_and_ctrl_c]


# ---------------------------------------------------------------------------
# applications and clients that stop reading; each test ends its own server
# with SIGINT while the stall lasts

def stop_within(env, seconds=5.0):
    """SIGINT; the server ends in time with the usual lines and no PHP
    process left behind."""
    seconds *= e2e.SLOW
    t0 = time.monotonic()
    env.srv.send_signal(signal.SIGINT)
    try:
        env.srv.wait_exit(seconds + 10)
    except e2e.E2EError:
        pass
    finally:
        took = time.monotonic() - t0
        if env.srv.proc.poll() is None:
            env.srv.kill()
    if took >= seconds:
        # Each line with the time it came after the signal, to show where
        # the stop spent its time.
        timed = [f"+{t - t0:5.1f}s {line}" for t, line in env.srv.lines_since(t0)]
        raise AssertionError(f"SIGINT took {took:.1f} s; output after it:\n" + "\n".join(timed[-60:]))
    out = env.srv.output()
    at = 0
    for line in ("Clean Exit", "Bye Bye", "Server Stopping", "Server Stopped"):
        assert line in out[at:], (line, "missing or out of order", out[-2000:])
        at = out.index(line, at) + len(line)
    assert env.srv.proc.returncode == 0, env.srv.proc.returncode
    assert "Sanitizer" not in env.srv.stderr_text(), env.srv.stderr_text()[-4000:]
    wait_no_processes(env.bundle.root, 1)
    return took


def warmed_probe_page(env, name, meet):
    """Installs the probe application as page `name` and starts it once, so
    that its first process has shown how it runs; returns a new folder
    `meet` under the bundle for its processes to meet in."""
    with open(os.path.join(HERE, "fixtures", "wsprobe.php")) as f:
        env.bundle.write_file(os.path.join(env.bundle.sample, "pages", name + ".php"), f.read())
    warm = env.client()
    warm.send(start_message(name, {}))
    warm.recv_data(10 * e2e.SLOW)
    warm.close()
    folder = os.path.join(env.bundle.root, meet)
    os.makedirs(folder)
    return folder


def wait_stuck(c, what, timeout=30.0):
    """Waits until the sends to client `c` are stuck: its receive queue is
    not empty and stops growing."""
    last, steady, end = -1, 0, time.monotonic() + timeout * e2e.SLOW
    while steady < 3:
        assert time.monotonic() < end, f"the sends to {what} never got stuck"
        time.sleep(0.1)
        now = struct.unpack("i", fcntl.ioctl(c.sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
        steady = steady + 1 if now == last and now > 0 else 0
        last = now


class Trickle:
    """Reads client `c` slowly on a thread of its own: 4 KiB every 100 ms,
    twice what the server's write limit asks (1 MiB in 60 s) and a small
    part of what a burst of replies brings, so a queue fills up to its bound
    however slow the server's build, and no write waits past its limit.
    stop() puts what was read back in front of what the client reads next."""

    def __init__(self, c, step=4 * 1024):
        self.c, self.step = c, step
        self.got = bytearray(c.buf)
        c.buf = b""
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        try:
            while not self.stopping.is_set():
                chunk = self.c.sock.recv(self.step)
                if not chunk:
                    return
                self.got += chunk
                time.sleep(0.1)
        except OSError:
            pass

    def stop(self):
        self.stopping.set()
        self.thread.join(90)
        self.c.buf = bytes(self.got) + self.c.buf


def with_own_server(test):
    def run():
        env = Env()
        try:
            test(env)
        finally:
            if env.srv.proc.poll() is None:
                env.srv.kill()
            env.bundle.__exit__(None, None, None)
    run.__name__ = test.__name__
    return run


def stall_tests(env):
    def upper_child(childid):
        return {"aname": "createprocess",
                "data": {"exepath": "@php", "childid": childid, "param": ["-f", "@proj/ws/upper.php"]}}

    @with_own_server
    def test_relay_flood_both_ways(env):
        # 5,000 replies to the child in a burst while the child's echoes
        # pile up on the application's stdin: both pipes fill at once.
        text = "f" * 200
        flood = {"quiet": 1, "ipc": [upper_child("echo")], "flood": 5000, "floodtext": text}
        c = env.client(timeout=30)
        c.send(start_message("wsprobe", flood))
        seen = set()
        end = time.monotonic() + 60
        while len(seen) < 5000:
            d = c.recv_data(max(0.1, end - time.monotonic()))
            if "child" in d:
                n, echoed = d["child"].split(" ", 1)
                assert echoed == text.upper(), d
                seen.add(int(n))
        assert seen == set(range(5000))
        # Another flood, to a client that reads nothing, cut short by SIGINT.
        c2 = env.client(timeout=30)
        c2.send(start_message("wsprobe", flood))
        c2.recv_data(10 * e2e.SLOW)
        stop_within(env)

    @with_own_server
    def test_stalled_application_stops_when_its_client_leaves(env):
        srv = env.srv

        def stall(c):
            c.send(start_message("wsprobe", {}))
            d = c.recv_data()
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "sleep": 3600}})
            for i in range(20):
                c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "n": i, "blob": "x" * 10000}})
            return d["pid"]

        c = env.client()
        pid = stall(c)
        n = srv.output().count("App Exit wsprobe")
        c.close()
        wait_count(srv, "App Exit wsprobe", n + 1, 5)
        wait_pid_gone(pid, 5)
        # The same stall with the client still there, and SIGINT.
        c2 = env.client()
        stall(c2)
        time.sleep(0.5)
        stop_within(env)

    @with_own_server
    def test_stalled_client_delays_only_itself(env):
        # X reads nothing after its first reply; application A (of Y) sends
        # it 100 x 1 MB; then Y leaves while A's send to X is stuck.
        x = env.client()
        x.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        x.send(start_message("wsprobe", {}))
        xid = int(x.recv_data()["conid"])
        y = env.client()
        y.send(start_message("wsprobe", {"bigsend": {"conid": xid, "count": 100, "size": 1000000}}))
        a = y.recv_data()["pid"]

        def unrelated_client(text):
            t0 = time.monotonic()
            z = env.client()
            z.send(start_message("wsecho", {"text": text}))
            assert z.recv_data(10)["echo"] == text
            return time.monotonic() - t0
        wait_stuck(x, "X", 20)
        baseline = unrelated_client("before")  # under this very load
        exits = env.srv.output().count("App Exit wsprobe")
        y.close()
        # Y's teardown is under way once A has been told to quit and is killed.
        wait_count(env.srv, "App Exit wsprobe", exits + 1)
        end = time.monotonic() + 10 * e2e.SLOW
        while pid_alive(a):
            assert time.monotonic() < end, "A was never stopped"
            time.sleep(0.02)
        took = unrelated_client("during")
        # A held-up client waits for the stuck send, up to its 60 s limit; a
        # slower machine slows the clients before and after alike.
        baseline = max(baseline, unrelated_client("after"))
        assert took < 3 * baseline + 0.5 * e2e.SLOW, f"an unrelated client waited {took:.2f} s, else {baseline:.2f} s"
        stop_within(env, 12.0)  # still far below the 60 s of the stuck send

    @with_own_server
    def test_large_messages_wait_for_a_busy_application(env):
        # Three 30 MiB messages (twice that on the application's stdin) while
        # the application sleeps: the connection's reads pause until there
        # is room, and every message is answered.
        srv = env.srv
        c = env.client(timeout=120)
        c.send(start_message("wsprobe", {}))
        pid = c.recv_data()["pid"]
        # Busy long enough for the server to take in two of them meanwhile.
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "sleep": 10}})
        blob = "x" * (30 << 20)
        # A send waits while the server's reads of this connection pause.
        c.sock.settimeout(120 * e2e.SLOW)
        t0 = time.monotonic()
        for i in range(3):
            c.send({"ctrl": "wsprobe", "bdata": {"brief": 1, "n": i, "blob": blob}})
        for i in range(3):
            d = c.recv_data(60 * e2e.SLOW)
            assert d["pid"] == pid and d["bytes"] > 2 * len(blob), d
        took = time.monotonic() - t0
        print(f"three 30 MiB messages answered in {took:.1f} s")
        assert "process stopped" not in srv.output(), srv.output()[-2000:]
        # A client that leaves while its second message waits: the wait
        # ends, and the application that never reads is stopped.
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "sleep": 3600}})
        c.sock.settimeout(120 * e2e.SLOW)
        for i in range(2):
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "n": i, "blob": blob}})
        n = srv.output().count("App Exit wsprobe")
        c.close()
        # The server is still busy with the 30 MiB messages for a while.
        wait_count(srv, "App Exit wsprobe", n + 1, 30 * e2e.SLOW)
        # The message that waited is dropped with one console line.
        wait_count(srv, "the client of the application wsprobe left, message dropped", 1, 30 * e2e.SLOW)
        wait_pid_gone(pid, 5 * e2e.SLOW)
        stop_within(env)
        assert srv.output().count("message dropped") == 1, srv.output()[-2000:]

    @with_own_server
    def test_large_messages_to_a_global_application_are_delivered(env):
        # Messages within the 32 MiB limit whose standard-input line passes
        # the 64 MiB queue bound once written back and hex-coded: a 24 MiB
        # array of small numbers (written back with a space after each
        # comma) and 11 MiB of bytes that are not UTF-8 (each repaired to
        # three bytes). Each reaches the global application whole, which
        # goes on serving its other member.
        srv = env.srv
        with open(os.path.join(HERE, "fixtures", "wsstore.php")) as f:
            env.bundle.write_file(os.path.join(env.bundle.sample, "pages", "wsbig.php"), f.read())
        a = env.client(timeout=120)
        b = env.client(timeout=120)
        a.send(start_message("wsbig", {"text": "a"}))
        assert json.loads(a.recv(10 * e2e.SLOW)) == {"stored": "a"}
        b.send(start_message("wsbig", {"text": "b"}))
        assert json.loads(b.recv(10 * e2e.SLOW)) == {"stored": "b"}
        a.sock.settimeout(120 * e2e.SLOW)
        count = 12 << 20
        a.send(json.dumps({"ctrl": "wsbig", "bdata": {"big": [0] * count}}, separators=(",", ":")))
        assert json.loads(a.recv(120 * e2e.SLOW)) == {"big": count}
        bad = 11 << 20
        a.send_frame(0x1, b'{"ctrl":"wsbig","bdata":{"big":"' + b"\xff" * bad + b'"}}')
        assert json.loads(a.recv(120 * e2e.SLOW)) == {"big": 3 * bad}
        b.send({"ctrl": "wsbig", "bdata": {"list": 1}})
        assert json.loads(b.recv(30 * e2e.SLOW)) == {"list": ["a", "b"]}
        assert "process stopped" not in srv.output(), srv.output()[-2000:]
        a.close()
        b.close()
        stop_within(env)

    @with_own_server
    def test_unread_reply_holds_little(env):
        # A deflate message of some 15 KB that inflates to 15 MiB; "wsecho"
        # answers with it twice ("echo" and "raw"): a 30 MiB reply to a
        # client that reads nothing. The server holds it about once, not a
        # copy for each step of its way.
        pid = env.srv.proc.pid
        c = WsClient(env.port, headers={"Sec-WebSocket-Extensions": "permessage-deflate"}, timeout=30)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.send(start_message("wsecho", {"text": "hi"}))
        assert c.recv_data(10 * e2e.SLOW)["echo"] == "hi"
        size = 15 << 20
        text = json.dumps({"ctrl": "wsecho", "bdata": {"text": "a" * size}}).encode()
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = z.compress(text) + z.flush(zlib.Z_SYNC_FLUSH)
        assert packed.endswith(b"\0\0\xff\xff") and len(packed) < 40000, len(packed)
        packed = packed[:-4]
        mask = os.urandom(4)
        head = struct.pack("!BBQ", 0xC1, 0x80 | 127, len(packed)) + mask
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(packed))
        before = e2e.memory_mib(pid, "VmRSS")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts afresh
        c.sock.sendall(head + masked)
        # The reply has begun to arrive and the server's memory is steady.
        end = time.monotonic() + 60 * e2e.SLOW
        while struct.unpack("i", fcntl.ioctl(c.sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0] == 0:
            assert time.monotonic() < end, "no reply began"
            time.sleep(0.05)
        last, steady = -1.0, 0
        while steady < 10 and time.monotonic() < end:
            time.sleep(0.1)
            now = e2e.memory_mib(pid, "VmRSS")
            steady = steady + 1 if abs(now - last) < 1 else 0
            last = now
        held = e2e.memory_mib(pid, "VmRSS") - before
        peak = e2e.memory_mib(pid, "VmHWM") - before
        reply = 2 * size / MIB
        print(f"an unread {reply:.0f} MiB reply: the server holds {held:.0f} MiB more ({held / reply:.1f} x),"
              f" peak {peak:.0f} MiB more ({peak / reply:.1f} x)")
        # A sanitizer's allocator keeps what was freed for a while (ASan's
        # quarantine): there the figure is only printed.
        if e2e.SLOW == 1:
            assert held < 4 * reply, (held, reply)
        c.sock.close()
        stop_within(env)

    @with_own_server
    def test_slow_member_of_a_global_application_delays_nobody(env):
        # X, a member of a global application, has a tiny receive buffer and
        # reads nothing; the application sends it 1 MiB texts. Another
        # member's broadcast still arrives at once; X is closed when its
        # queue passes its bound, and the application goes on.
        srv = env.srv
        a, b = env.client(timeout=30), env.client(timeout=30)
        a.send(start_message("wsprobe", {"ipc": [{"aname": "setglobal", "data": {}}]}))
        first = a.recv_data(10 * e2e.SLOW)
        srv.wait_for("Global App wsprobe Started")
        app_pid = first["pid"]
        x = env.client(timeout=30)
        x.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        x.send({"ctrl": "wsprobe", "bdata": {"who": "x"}})
        idx = int(a.recv_data(10 * e2e.SLOW)["message"]["bdata"]["wcon"]["conid"])
        b.send({"ctrl": "wsprobe", "bdata": {"who": "b"}})
        idb = int(a.recv_data(10 * e2e.SLOW)["message"]["bdata"]["wcon"]["conid"])
        # Six 1 MiB texts from X, each answered with 1 MiB to X.
        blob = "x" * (1 << 20)
        for i in range(6):
            x.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "n": i, "blob": blob,
                                                 "bigsend": {"conid": idx, "count": 1, "size": 1 << 20}}})
        wait_stuck(x, "X")
        # B's broadcast to the members but B reaches A while X is stuck: X
        # is still open when A has it. A broadcast held up by X would wait
        # for X's write limit (60 s), which closes X first with a line
        # naming it; a line the application writes after the broadcasts
        # shows that the console is read that far.
        for n in range(3):
            t0 = time.monotonic()
            b.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [sendall(1, "wsprobe", idb, f"hello {n}")]}})
            assert a.recv(60 * e2e.SLOW) == f"hello {n}"
            took = time.monotonic() - t0
            print(f"broadcast {n} beside a stuck member: {took * 1000:.0f} ms")
        b.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "stderr": "after the broadcasts"}})
        srv.wait_for("Vexa Error:- after the broadcasts", 30 * e2e.SLOW)
        assert f"WebSocket error: connection {idx} " not in srv.output(), srv.output()[-2000:]
        # More than X's queue may hold: X is closed, with one line naming it.
        # X first takes what waits for it (its six replies, the three
        # broadcasts), then reads on slowly: the bound, not the write limit,
        # closes it, however slow the server's build.
        texts = 0
        while texts < 9:
            b0, _ = x.recv_frame(60 * e2e.SLOW)
            texts += b0 & 0x0F == 0x1
        trickle = Trickle(x)
        before = srv.output().count("WebSocket error: connection ")
        b.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "bigsend": {"conid": idx, "count": 100, "size": 1 << 20}}})
        line = f"WebSocket error: connection {idx} closed: more than {64 << 20} bytes wait for a client that does not read"
        try:
            srv.wait_for(line, 120 * e2e.SLOW)
        finally:
            trickle.stop()
        assert srv.output().count("WebSocket error: connection ") == before + 1, srv.output()[-2000:]
        # The application goes on for the others, once the server has taken
        # the rest of the 100 MiB it wrote for X (dropped, X is gone).
        b.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [sendall(1, "wsprobe", idb, "still here")]}})
        while True:
            m = a.recv(120 * e2e.SLOW)
            if m == "still here":
                break
            assert '"wsdiscon"' in m, m  # X's leave, told to the manager
        assert pid_alive(app_pid)
        assert "process stopped" not in srv.output(), srv.output()[-2000:]
        stop_within(env)

    @with_own_server
    def test_messages_waiting_for_applications_share_the_budget_for_clients(env):
        # 26 clients, each with an application that reads nothing until its
        # file appears, send one 20 MiB message each (some 40 MiB on the
        # application's standard input): 25 such lines fit the 1 GiB the
        # server holds for clients, the 26th does not. Each client's next
        # message goes to a second application of its own that answers at
        # once: it is read only after the big one was taken. The 26th
        # client's reads pause (nothing closed), a page still answers, and
        # once one application reads, the 26th line is taken; then every
        # application answers every message (nothing lost).
        srv = env.srv
        pid = srv.proc.pid
        gates = os.path.join(env.bundle.root, "gates")
        os.makedirs(gates, exist_ok=True)
        count = 26
        clients = [env.client(timeout=120) for _ in range(count)]
        for i, c in enumerate(clients):
            c.send(start_message("wsprobe", {"waitfile": {"path": os.path.join(gates, str(i)), "wait": 900}}))
            c.recv_data(10 * e2e.SLOW)
            c.send(start_message("wsecho", {"text": "start"}))
            assert c.recv_data(10 * e2e.SLOW)["echo"] == "start"
        before = e2e.memory_mib(pid, "VmRSS")
        blob = "x" * (20 << 20)
        for i, c in enumerate(clients):
            c.sock.settimeout(120 * e2e.SLOW)
            c.send({"ctrl": "wsprobe", "bdata": {"brief": 1, "blob": blob}})
            c.send({"ctrl": "wsecho", "bdata": {"text": f"after {i}"}})
            if i + 1 < count:
                assert c.recv_data(60 * e2e.SLOW)["echo"] == f"after {i}", i
        last = clients[-1]
        # The marker that the server took the last big message in: its
        # memory stops growing.
        end = time.monotonic() + 60 * e2e.SLOW
        prev, steady = -1.0, 0
        while steady < 10 and time.monotonic() < end:
            time.sleep(0.1)
            now = e2e.memory_mib(pid, "VmRSS")
            steady = steady + 1 if abs(now - prev) < 1 else 0
            prev = now
        try:
            last.expect_silence(2.0)
        except AssertionError as e:
            raise AssertionError("the 26th client's message was taken past the budget for clients: "
                                 "its next message was answered") from e
        status, body = page_status(env.port, timeout=60 * e2e.SLOW)
        assert status == 200, (status, body[:500])
        held = e2e.memory_mib(pid, "VmRSS") - before
        print(f"{count} clients, {count} x 40 MiB waiting for applications that do not read: "
              f"the server holds {held:.0f} MiB more")
        # The first application reads its line: the 26th line takes its room.
        with open(os.path.join(gates, "0"), "w") as f:
            f.write("go")
        assert last.recv_data(60 * e2e.SLOW)["echo"] == f"after {count - 1}"
        for i in range(1, count):
            with open(os.path.join(gates, str(i)), "w") as f:
                f.write("go")
        for i, c in enumerate(clients):
            d = c.recv_data(60 * e2e.SLOW)
            assert d["bytes"] > 2 * len(blob), (i, d)
        out = srv.output()
        for bad in ("WebSocket error", "process stopped", "message dropped", "budget has left"):
            assert bad not in out, out[-3000:]
        for c in clients:
            c.close()
        stop_within(env)

    return [test_relay_flood_both_ways, test_stalled_application_stops_when_its_client_leaves,
            test_stalled_client_delays_only_itself, test_large_messages_wait_for_a_busy_application,
            test_unread_reply_holds_little, test_slow_member_of_a_global_application_delays_nobody,
            test_large_messages_to_a_global_application_are_delivered,
            test_messages_waiting_for_applications_share_the_budget_for_clients]

# ---------------------------------------------------------------------------
# bounds: the applications of one connection, and the PHP processes of the
# whole server (pages, applications, children), under a flood

CONN_MOST = 32      # applications of one connection at once
SERVER_MOST = 256   # PHP processes of the server at once
APP_MOST = 192      # of those, applications and their children together


def server_children(pid):
    """Processes whose parent is the server (zombies included)."""
    n = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    n += 1
        except (OSError, ValueError, IndexError):
            continue
    return n


def page_status(port, path="/index.html", timeout=60.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        conn.close()


def bounds_tests(env):
    srv = env.srv
    send_error = "Error: WSR:- send Error " + env.proj + " Project Vexa WS App Request "
    conn_refused = send_error + f"the connection runs {CONN_MOST} applications, as many as it may"
    busy = f"the server runs as many PHP processes as it may at once ({SERVER_MOST})"
    share_full = ("WebSocket applications and their child processes hold as many PHP processes as they may at once "
                  f"({APP_MOST} of {SERVER_MOST})")
    start_error = "Error: WSR:- init Error " + env.proj + " Project Vexa App Request "
    start_refused = start_error + share_full

    def refusals():
        out = srv.output()
        return out.count(start_refused) + out.count(start_error + busy)

    # Pages that hold their process until released, and one that leaves a mark.
    release = os.path.join(env.bundle.sample, "cache", "slots-release")
    marked = os.path.join(env.bundle.sample, "cache", "slotmark-ran")
    env.bundle.write_file(os.path.join(env.bundle.sample, "pages", "slothold.php"),
                          "<?php\nreturn function (VexaRequest $req, VexaReply $reply): void {\n"
                          "    $release = getenv('VEXA_PROJDIR') . '/cache/slots-release';\n"
                          "    for ($i = 0; $i < 3000 && !file_exists($release); $i++) usleep(50000);\n"
                          "    $reply->send(\"held\\n\");\n};\n")
    env.bundle.write_file(os.path.join(env.bundle.sample, "pages", "slotmark.php"),
                          "<?php\nreturn function (VexaRequest $req, VexaReply $reply): void {\n"
                          "    touch(getenv('VEXA_PROJDIR') . '/cache/slotmark-ran');\n"
                          "    $reply->send(\"ran\\n\");\n};\n")
    # Copies of the probe under other names: one connection's applications.
    with open(os.path.join(HERE, "fixtures", "wsprobe.php")) as f:
        probe = f.read()
    names = [f"wsb{i}" for i in range(CONN_MOST + 1)]
    for name in names:
        env.bundle.write_file(os.path.join(env.bundle.sample, "pages", name + ".php"), probe)

    def start_all(c, wanted, bdata=None):
        for name in wanted:
            c.send(start_message(name, bdata or {}))

    def test_one_connection_runs_a_bounded_number_of_applications():
        c = env.client(timeout=30)
        before = srv.output().count(conn_refused)
        start_all(c, names)
        firsts = {}
        while len(firsts) < CONN_MOST:
            d = c.recv_data(30 * e2e.SLOW)
            firsts[d["env"]["ctrl"]] = d
        wait_count(srv, conn_refused, before + 1)
        assert names[-1] not in firsts, sorted(firsts)
        c.expect_silence()
        running = [p for p in processes_under(env.bundle.root) if p[1] != "Z"]
        assert len(running) == CONN_MOST, running
        # The earlier ones keep working.
        for name in (names[0], names[CONN_MOST - 1]):
            c.send({"ctrl": name, "bdata": {"still": name}})
            d = c.recv_data()
            assert d["pid"] == firsts[name]["pid"] and d["message"]["bdata"]["still"] == name, d
        # Another connection is bounded on its own.
        other = env.client()
        other.send(start_message(names[-1], {}))
        o = other.recv_data()
        # One application ends: the connection may start another.
        c.send({"ctrl": names[5], "bdata": {"quiet": 1, "text": "exit"}})
        wait_pid_gone(firsts[names[5]]["pid"])
        # Its end reaches the connection's set right after the reap: a start
        # refused before that is tried again.
        end = time.monotonic() + 10 * e2e.SLOW
        d = None
        while d is None:
            assert time.monotonic() < end, "the ended application still counts"
            n = srv.output().count(conn_refused)
            c.send(start_message(names[-1], {}))
            while d is None and srv.output().count(conn_refused) == n:
                assert time.monotonic() < end, "the start was neither answered nor refused"
                try:
                    d = c.recv_data(0.2)
                except (socket.timeout, TimeoutError):
                    pass
        assert d["env"]["ctrl"] == names[-1] and d["first"] is True, d
        c.close()
        other.close()
        wait_pid_gone(o["pid"])
        wait_no_processes(env.bundle.root, 30 * e2e.SLOW)

    def test_server_process_count_stays_bounded_under_a_flood():
        most = [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                most[0] = max(most[0], server_children(srv.pid))
                stop.wait(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        refused0 = refusals()
        # Nine connections start 32 applications each (288 starts) while
        # pages are asked alongside.
        clients = [env.client(timeout=60) for _ in range(9)]
        replies = [0] * len(clients)
        readers_stop = threading.Event()

        def read(i):
            while not readers_stop.is_set():
                try:
                    clients[i].recv_data(1.0)
                    replies[i] += 1
                except (socket.timeout, TimeoutError):
                    pass

        readers = [threading.Thread(target=read, args=(i,), daemon=True) for i in range(len(clients))]
        for t in readers:
            t.start()
        pages = []

        def ask_pages():
            for _ in range(4):
                try:
                    pages.append(page_status(env.port, timeout=60 * e2e.SLOW)[0])
                except Exception as e:  # noqa: BLE001
                    pages.append(repr(e))

        askers = [threading.Thread(target=ask_pages, daemon=True) for _ in range(16)]
        for t in askers:
            t.start()
        for c in clients:
            start_all(c, names[:CONN_MOST])
        starts = len(clients) * CONN_MOST
        end = time.monotonic() + 240 * e2e.SLOW
        while sum(replies) + refusals() - refused0 < starts:
            assert time.monotonic() < end, (sum(replies), refusals() - refused0)
            time.sleep(0.1)
        for t in askers:
            t.join(120 * e2e.SLOW)
        assert not any(t.is_alive() for t in askers), "pages did not finish"
        assert most[0] <= SERVER_MOST, f"the server ran {most[0]} processes at once"
        # Applications never hold the slots that pages need.
        assert pages == [200] * 64, pages
        refused = refusals() - refused0
        assert refused >= starts - APP_MOST, (refused, sum(replies))

        # Applications hold all they may: a page is still served at once.
        top = env.client(timeout=60)
        n = srv.output().count(start_refused)
        start_all(top, names[:CONN_MOST], {"quiet": 1})  # refused: the applications' share is full
        wait_count(srv, start_refused, n + 1, 30 * e2e.SLOW)
        end = time.monotonic() + 30 * e2e.SLOW
        while server_children(srv.pid) != APP_MOST:
            assert time.monotonic() < end, f"{server_children(srv.pid)} processes, {APP_MOST} expected"
            time.sleep(0.05)
        t0 = time.monotonic()
        status, body = page_status(env.port)
        waited = time.monotonic() - t0
        assert status == 200 and "</html>" in body, (status, body[:200])
        assert waited < 5.0 * e2e.SLOW, f"the page waited {waited:.1f} s"

        # Pages fill the rest; a page whose client leaves while it waits for
        # a slot never runs, even once slots come free.
        held = []
        holders = [threading.Thread(target=lambda: held.append(page_status(env.port, "/slothold.html",
                                                                           timeout=180 * e2e.SLOW)[0]),
                                    daemon=True) for _ in range(SERVER_MOST - APP_MOST)]
        for t in holders:
            t.start()
        end = time.monotonic() + 60 * e2e.SLOW
        while server_children(srv.pid) < SERVER_MOST:
            assert time.monotonic() < end, f"{server_children(srv.pid)} processes"
            time.sleep(0.05)
        gone_line = "Page /slotmark.html not run: its client left while it waited for a process slot"
        with socket.create_connection(("127.0.0.1", env.port)) as s:
            s.sendall(b"GET /slotmark.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        srv.wait_for(gone_line, 10 * e2e.SLOW)
        with open(release, "w"):
            pass
        for t in holders:
            t.join(120 * e2e.SLOW)
        assert held == [200] * (SERVER_MOST - APP_MOST), held
        status, _ = page_status(env.port)  # slots are free again
        assert status == 200, status
        assert not os.path.exists(marked), "the page of a client that left ran"
        assert srv.output().count(gone_line) == 1, srv.output().count(gone_line)

        # One connection leaves: its processes end and pages run again.
        clients[0].close()
        end = time.monotonic() + 30 * e2e.SLOW
        while True:
            status, body = page_status(env.port)
            if status == 200:
                break
            assert time.monotonic() < end, status
        assert "</html>" in body
        readers_stop.set()
        for t in readers:
            t.join(5)
        for c in clients[1:] + [top]:
            c.close()
        wait_no_processes(env.bundle.root, 60 * e2e.SLOW)
        stop.set()
        sampler.join(5)
        assert 0 < most[0] <= SERVER_MOST, f"the server ran {most[0]} processes at once"
        print(f"flood: {sum(replies)} applications started, {refused} refused, pages {pages.count(200)} x 200 "
              f"/ {pages.count(503)} x 503, at most {most[0]} processes at once")

    return [test_one_connection_runs_a_bounded_number_of_applications,
            test_server_process_count_stays_bounded_under_a_flood]


# ---------------------------------------------------------------------------
# sends: what goes to a client arrives whole, what waits for it is charged
# what it holds, and SIGINT does not wait on clients one after another

def read_whole_frames(c, texts, body, timeout=60.0):
    """Reads frames until `texts` text frames came: each must be `body`
    exactly, and every pong one of the client's "p<n>" payloads. Returns
    the pongs."""
    pongs = 0
    while texts:
        b0, payload = c.recv_frame(timeout * e2e.SLOW)
        opcode = b0 & 0x0F
        assert b0 & 0x80 and not b0 & 0x70, f"frame head {b0:#x}"
        if opcode == 0xA:
            assert re.fullmatch(rb"p[0-9]+", payload), f"a pong of {payload[:40]!r}"
            pongs += 1
            continue
        assert opcode == 0x1, f"opcode {opcode}, {payload[:40]!r}"
        assert payload == body, (f"a text of {len(payload)} bytes, not whole: "
                                 f"first foreign byte at {next((i for i, b in enumerate(payload) if b != body[0]), -1)}")
        texts -= 1
    return pongs


def probe_client(env, **kw):
    """A client that has started its own "wsprobe"; its id in `conid`."""
    c = env.client(**kw)
    c.send(start_message("wsprobe", {}))
    c.conid = int(c.recv_data(10 * e2e.SLOW)["conid"])
    return c


def read_each(clients, read):
    """read(client) for every client at once, each on a thread of its own
    (a client read late would wait past the server's write limit); their
    results in order, or the first failure raised."""
    results = [None] * len(clients)
    errors = []

    def run(i, c):
        try:
            results[i] = read(c)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def sends_tests(env):
    @with_own_server
    def test_replies_and_pongs_arrive_whole_through_a_small_receive_buffer(env):
        # Eight clients with a 4 KiB receive buffer ping all the while as each
        # gets 2 replies of 4 MiB: no pong lands inside a reply (the first
        # write of a reply takes megabytes at once, a pong may come meanwhile).
        clients = [probe_client(env, rcvbuf=4096, timeout=60) for _ in range(8)]
        for c in clients:
            c.lock = threading.Lock()
        stop = threading.Event()
        sent = [0] * len(clients)

        def pinger(i, c):
            while not stop.is_set() and sent[i] < 5000:
                with c.lock:
                    c.send_frame(0x9, b"p%d" % sent[i])
                sent[i] += 1
                time.sleep(0.0005)
        pingers = [threading.Thread(target=pinger, args=(i, c)) for i, c in enumerate(clients)]
        for t in pingers:
            t.start()
        try:
            env.srv.wait_for("Received Ping", 30 * e2e.SLOW)
            for c in clients:
                with c.lock:
                    c.send({"ctrl": "wsprobe",
                            "bdata": {"quiet": 1, "bigsend": {"conid": c.conid, "count": 2, "size": 4 * MIB}}})
            pongs = read_each(clients, lambda c: read_whole_frames(c, 2, b"b" * (4 * MIB)))
        finally:
            stop.set()
            for t in pingers:
                t.join(30)
        assert min(pongs) >= 1, f"pings unanswered: {pongs}"
        print(f"8 x 2 replies of 4 MiB whole, {sum(pongs)} pongs whole for {sum(sent)} pings")
        for c in clients:
            c.close()
        stop_within(env)

    @with_own_server
    def test_a_ping_flood_from_a_client_that_does_not_read_holds_little(env):
        # Empty pings from a client that reads nothing: each waiting pong
        # gives way to the newest, so the server grows by far less than
        # the pings (3 million in the plain build).
        chunks = int(30 / e2e.SLOW)  # of 100,000 pings each
        count = chunks * 100_000
        c = env.client(rcvbuf=4096, timeout=600)
        c.send(start_message("wsprobe", {}))
        c.recv_data()
        pid = env.srv.proc.pid
        before = e2e.memory_mib(pid, "VmRSS")
        ping = b"\x89\x80\x00\x00\x00\x00"  # empty, masked with a zero key
        chunk = ping * 100_000
        for _ in range(chunks):
            c.sock.sendall(chunk)
        # Frames are read in order: the application's line comes after every ping.
        c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "stderr": "pings done"}})
        env.srv.wait_for("pings done", 300 * e2e.SLOW)
        grown = e2e.memory_mib(pid, "VmRSS") - before
        print(f"{count} pings from a client that does not read: the server grew by {grown:.1f} MiB")
        # AddressSanitizer keeps what was freed for a while (its quarantine):
        # there the figure is only printed.
        if not os.environ.get("ASAN_OPTIONS"):
            assert grown < 64, f"the server grew by {grown:.1f} MiB for {count} pings"
        assert env.srv.output().count("Received Ping, sending Pong") == count
        c.abort()
        stop_within(env)

    @with_own_server
    def test_sigint_with_forty_clients_that_do_not_read_ends_in_seconds(env):
        # 40 clients whose replies pile up unread: SIGINT asks them all to
        # close at once and waits about a second in all, not one each.
        clients = [probe_client(env, rcvbuf=4096, timeout=30) for _ in range(40)]
        observer = probe_client(env, timeout=30)
        for c in clients:
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "bigsend": {"conid": c.conid, "count": 4, "size": MIB}}})
            # Then a word to the observer: an application's replies are
            # handled in order, so its word arrives once the server has
            # taken all its big ones (slow under a sanitizer). The stop then
            # measures the clients alone.
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "bigsend": {"conid": observer.conid, "count": 1, "size": 8}}})
        for _ in clients:
            assert observer.recv(120 * e2e.SLOW) == "b" * 8
        for i, c in enumerate(clients):
            wait_stuck(c, f"client {i}")
        # About a second for the close frames, then 0.4 s before the
        # listener stops: far from a second for each client.
        took = stop_within(env, 4.0)
        print(f"SIGINT with 40 clients that do not read: the server ended in {took:.1f} s")

    @with_own_server
    def test_a_broadcast_waits_for_three_hundred_wss_members_that_read_late(env):
        # A global application sends 4 MiB to 300 members over TLS that read
        # nothing for 8 s: the one text is charged once, so every member
        # gets it whole, none is closed for the budget.
        members = 300 if e2e.SLOW == 1 else 60
        manager = env.client(secure=True, timeout=60)
        manager.send(start_message("wsprobe", {"ipc": [{"aname": "setglobal", "data": {}}]}))
        manager.recv_data()
        env.srv.wait_for("Global App wsprobe Started")
        clients = []
        for i in range(members):
            c = env.client(secure=True, timeout=60)
            c.send({"ctrl": "wsprobe", "bdata": {"who": i}})
            clients.append(c)
        # Each member has joined once its message's answer reached the manager.
        joined = {manager.recv_data(60 * e2e.SLOW)["message"]["bdata"]["who"] for _ in range(members)}
        assert joined == set(range(members)), sorted(set(range(members)) - joined)
        body = "m" * (4 * MIB)
        manager.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "ipc": [sendall(1, "wsprobe", 0, body)]}})
        time.sleep(8)  # the members read nothing yet
        closed = env.srv.output().count("pass what the server's budget has left")
        assert closed == 0, f"{closed} members closed for the budget"
        # All members read at once: one read after another would keep the
        # last ones waiting past the server's write limit.
        got = read_each(clients + [manager], lambda c: c.recv(120 * e2e.SLOW))
        for i, text in enumerate(got):
            assert text == body, f"member {i} got {len(text)} bytes"
        print(f"{members} wss members that read 8 s late got the 4 MiB broadcast whole")
        assert "WebSocket error" not in env.srv.output(), env.srv.output()[-2000:]
        stop_within(env, 10.0)

    def read_to_close(c, body, what, ping_every=0):
        """Reads at about 6 MB/s (64 KiB every 10 ms, so the server's last
        bytes wait in the kernel when it ends the connection) up to the
        server's close frame, sending a ping every `ping_every` reads if
        asked: each text must be `body` whole, pongs are skipped; then the
        stream must end cleanly (no reset). Returns the count of texts and
        the close payload."""
        buf, texts, reads, since = bytearray(c.buf), 0, 0, 0
        c.buf = b""
        c.sock.settimeout(60 * e2e.SLOW)
        try:
            while True:
                # Whole frames first.
                if len(buf) >= 2:
                    b0, n = buf[0], buf[1] & 0x7F
                    head = 2 + (2 if n == 126 else 8 if n == 127 else 0)
                    if len(buf) >= head:
                        if n == 126:
                            n = struct.unpack("!H", buf[2:4])[0]
                        elif n == 127:
                            n = struct.unpack("!Q", buf[2:10])[0]
                        if len(buf) >= head + n:
                            payload = bytes(buf[head:head + n])
                            del buf[:head + n]
                            opcode = b0 & 0x0F
                            if opcode == 0x8:
                                break
                            if opcode != 0xA:
                                assert b0 == 0x81 and payload == body, \
                                    f"{what}: frame {b0:#x} of {len(payload)} bytes after {texts} texts"
                                texts += 1
                            continue
                chunk = c.sock.recv(65536)
                if not chunk:
                    raise Closed(f"end of the stream with {len(buf)} bytes of a frame")
                buf += chunk
                since += len(chunk)
                if since >= 65536:
                    since = 0
                    reads += 1
                    if ping_every and reads % ping_every == 0:
                        c.send_frame(0x9, b"p%d" % reads)
                    time.sleep(0.01)
            rest = c.sock.recv(4096)
        except (ConnectionResetError, Closed) as e:
            raise AssertionError(f"{what}: the stream ended after {texts} whole texts, "
                                 f"without the rest and the close frame ({e!r})") from e
        except OSError as e:
            raise AssertionError(f"{what}: after {texts} whole texts the stream broke: {e!r}") from e
        assert rest == b"" and not buf, f"{what}: {len(rest) + len(buf)} bytes after the close frame"
        return texts, payload

    @with_own_server
    def test_a_connection_closed_at_its_bound_gets_the_frame_begun_and_its_close_frame(env):
        # 3 replies of 30 MiB to a client that reads nothing pass the 64 MiB
        # a client may keep waiting: what waits goes, the reply begun is
        # finished, and close 1009 follows it. The client pings and sends a
        # message meanwhile: the server reads and drops them, so its close
        # resets nothing, and the client gets all of it, plain and over TLS.
        body = b"b" * (30 * MIB)
        for secure in (False, True):
            what = "wss" if secure else "ws"
            c = probe_client(env, secure=secure, timeout=60)
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "bigsend": {"conid": c.conid, "count": 3, "size": 30 * MIB}}})
            env.srv.wait_for(f"WebSocket error: connection {c.conid} closed: more than 67108864 bytes wait for a client "
                             "that does not read", 180 * e2e.SLOW)
            c.send_frame(0x9, b"p")
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "stderr": "never delivered"}})
            texts, payload = read_to_close(c, body, what, ping_every=32)
            assert payload == struct.pack("!H", 1009), (what, payload)
            assert 1 <= texts < 3, f"{what}: {texts} whole replies: not closed at its bound"
            print(f"{what}: closed at the bound after {texts} whole replies of 30 MiB, with close 1009")
            c.abort()
        assert "never delivered" not in env.srv.output()
        stop_within(env)

    @with_own_server
    def test_a_client_that_closes_then_pings_gets_everything_before_the_close_frame(env):
        # 20 replies of 1 MiB wait for a client that reads nothing; it sends
        # close 1000, then a ping (allowed after a close). It gets every
        # reply, then the server's close frame, and a clean end of the
        # stream: the ping is read and dropped, not left to reset the
        # connection. Plain and over TLS.
        body = b"b" * MIB
        observer = probe_client(env, timeout=30)
        for secure in (False, True):
            what = "wss" if secure else "ws"
            c = probe_client(env, secure=secure, rcvbuf=4096, timeout=60)
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "bigsend": {"conid": c.conid, "count": 20, "size": MIB}}})
            # An application's replies are taken in order: once a word for the
            # observer arrives, all 20 wait for the client.
            c.send({"ctrl": "wsprobe", "bdata": {"quiet": 1, "bigsend": {"conid": observer.conid, "count": 1, "size": 8}}})
            assert observer.recv(120 * e2e.SLOW) == "b" * 8
            wait_stuck(c, what)
            c.send_frame(0x8, struct.pack("!H", 1000))
            c.send_frame(0x9, b"after the close")
            texts, payload = read_to_close(c, body, what)
            assert texts == 20, f"{what}: {texts} of 20 replies before the close frame"
            assert payload[:2] == struct.pack("!H", 1000), (what, payload)
            print(f"{what}: the client's close, then a ping: 20 replies and the close frame, no reset")
            c.abort()
        observer.close()
        stop_within(env)

    return [test_replies_and_pongs_arrive_whole_through_a_small_receive_buffer,
            test_a_ping_flood_from_a_client_that_does_not_read_holds_little,
            test_sigint_with_forty_clients_that_do_not_read_ends_in_seconds,
            test_a_broadcast_waits_for_three_hundred_wss_members_that_read_late,
            test_a_connection_closed_at_its_bound_gets_the_frame_begun_and_its_close_frame,
            test_a_client_that_closes_then_pings_gets_everything_before_the_close_frame]


GROUPS = {"protocol": protocol_tests, "global": global_tests, "relay": relay_tests, "churn": churn_tests,
          "identity": identity_tests, "stall": stall_tests, "bounds": bounds_tests, "sends": sends_tests}


def main():
    env = Env()
    failed = 1
    try:
        failed = e2e.run_tests(GROUPS[group_arg()](env))
    finally:
        if env.srv.proc.poll() is None:
            env.close()
        else:
            assert "Sanitizer" not in env.srv.stderr_text(), env.srv.stderr_text()[-4000:]
            wait_no_processes(env.bundle.root, 5)
            env.bundle.__exit__(None, None, None)
    return failed


if __name__ == "__main__":
    sys.exit(main())
