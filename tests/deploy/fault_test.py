"""Faults through the whole deployed front end (nginx sidecar -> server -> PgBouncer -> a
private PostgreSQL cluster, all from deploy/ in a private network namespace):

- a PostgreSQL restart, fast and immediate, under load costs at most 2 s of failed pages and
  never a 502 or 504 from the sidecar; PAUSE/RESUME on PgBouncer's admin console makes the
  restart cost nothing;
- a database that goes silent (its processes stopped, or a listener in PgBouncer's place that
  accepts and never answers) gets every page its reply within PGCONNECT_TIMEOUT (plus a
  little), and leaves no descriptor behind;
- readers that never read hold no database session through the sidecar (talking to the
  server directly they do: the control case);
- what the sidecar adds: a Host for HTTP/1.0, gzip, the cache, no version in Server, a log
  line for every request.

Each figure is printed for the record."""

import gzip
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

SRC = os.environ["WEB_SOURCE_DIR"]
BUILD = os.environ["WEB_BUILD_DIR"]

CLIENTS = 32
# Slack over a deadline for the reply to travel back through PgBouncer, the server and nginx
# on a machine shared with other builds.
SLACK = 1.5


class Load:
    """CLIENTS kept-alive readers of the home page and an article through the sidecar, each
    reply recorded as (time it ended, status, body right)."""

    def __init__(self):
        self.results = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._reader, args=(i,)) for i in range(CLIENTS)]

    def _reader(self, i):
        import http.client
        conn = None
        paths = ["/", "/101/prvi"]
        n = i
        while not self.stop.is_set():
            path = paths[n % 2]
            n += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", stack.NGINX_PORT, timeout=30)
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                ok = r.status == 200 and b"Prvi naslov" in body
                status = r.status
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                status, ok = -1, False
                if conn is not None:
                    conn.close()
                conn = None
            with self.lock:
                self.results.append((time.monotonic(), status, ok))
        if conn is not None:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()

    def summary(self, since):
        rs = [r for r in self.results if r[0] >= since]
        bad = [r for r in rs if not r[2]]
        window = (bad[-1][0] - bad[0][0]) if bad else 0.0
        by_status = {}
        for _, s, _ in bad:
            by_status[s] = by_status.get(s, 0) + 1
        return len(rs), len(bad), window, by_status


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = stack.Stack(SRC, BUILD)
        try:
            cls.stack.up()
            cls.stack.add_article(101, "Prvi naslov", "Prvi tekst clanka, dovoljno dug.", "prvi")
            # Large enough that a reader who never reads cannot take it into socket buffers.
            # Stored days ago, so that it is not on the home page of the load.
            cls.stack.add_article(202, "Veliki naslov", "x" * (24 << 20), "veliki", age="3 days")
            for i in range(20):
                cls.stack.add_article(300 + i, f"Naslov {i}", f"Tekst clanka broj {i}. " * 8,
                                      f"clanak-{i}", age=f"{i} hours")
            cls.connect_timeout = float(cls.stack.env_file["PGCONNECT_TIMEOUT"])
        except Exception:
            cls.stack.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.down()

    def settle(self):
        """Waits until the site answers through the sidecar again."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if stack.get(stack.NGINX_PORT, "/101/prvi", timeout=10)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        self.fail("the site does not recover")

    def restart_under_load(self, mode, pause=False):
        self.settle()
        with Load() as load:
            time.sleep(1.5)
            start = time.monotonic()
            if pause:
                self.stack.bouncer_admin("PAUSE")
            t0 = time.monotonic()
            self.stack.restart_postgres(mode)
            restart = time.monotonic() - t0
            if pause:
                self.stack.bouncer_admin("RESUME")
            time.sleep(3)
        total, bad, window, by_status = load.summary(start)
        print(f"\n  restart -m {mode}{' inside PAUSE/RESUME' if pause else ''}: "
              f"restart took {restart:.2f} s; {total} replies, {bad} failed over {window:.2f} s,"
              f" by status {by_status}", flush=True)
        self.assertGreater(total, 100, "the load did not run")
        return bad, window, by_status

    def test_restart_fast_and_immediate(self):
        for mode in ("fast", "immediate"):
            with self.subTest(mode=mode):
                bad, window, by_status = self.restart_under_load(mode)
                self.assertLessEqual(window, 2.0)
                self.assertNotIn(502, by_status)
                self.assertNotIn(504, by_status)
                self.assertNotIn(-1, by_status)  # nginx never dropped a connection

    def test_restart_inside_pause_costs_nothing(self):
        bad, _, by_status = self.restart_under_load("fast", pause=True)
        self.assertEqual(bad, 0, by_status)

    def replies_while_silent(self, what):
        """Sends CLIENTS pages at once and checks each reply's time and the server's
        descriptors after."""
        web = self.stack.web_pid()
        times = [None] * CLIENTS

        def one(i):
            t0 = time.monotonic()
            try:
                status, _ = stack.get(stack.NGINX_PORT, "/101/prvi", timeout=60)
            except OSError:
                status = -1
            times[i] = (time.monotonic() - t0, status)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        slowest = max(t for t, _ in times)
        print("  reply times:", " ".join(f"{t:.1f}" for t, _ in sorted(times)), flush=True)
        statuses = sorted({s for _, s in times})
        time.sleep(0.3)
        db_sockets = stack.sockets_to(web, stack.BOUNCER_PORT)
        print(f"\n  {what}: {CLIENTS} pages, slowest reply {slowest:.2f} s "
              f"(PGCONNECT_TIMEOUT {self.connect_timeout:.0f} s), statuses {statuses}, "
              f"database sockets left {db_sockets}, descriptors {stack.open_fds(web)}",
              flush=True)
        self.assertLessEqual(slowest, self.connect_timeout + SLACK)
        # The server's 500 with a Retry-After (its login past the deadline), which the sidecar
        # shows as its 503 page; not nginx's own 502/504.
        self.assertEqual(statuses, [503])
        self.assertEqual(db_sockets, 0)

    def test_silent_database(self):
        self.settle()
        web = self.stack.web_pid()
        fds_before = stack.open_fds(web)
        pids = self.stack.postgres_pids()
        for pid in pids:
            os.kill(pid, 19)  # SIGSTOP: the host is there and answers nothing
        try:
            self.replies_while_silent("postgres stopped behind PgBouncer")
        finally:
            for pid in pids:
                os.kill(pid, 18)  # SIGCONT
        self.settle()
        self.assertLessEqual(stack.open_fds(web), fds_before + 2 * CLIENTS // 2)

    def test_silent_listener_in_place_of_pgbouncer(self):
        self.settle()
        web = self.stack.web_pid()
        self.stack.stop_bouncer()
        held = []
        stop = threading.Event()
        lsock = socket.socket()
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", stack.BOUNCER_PORT))
        lsock.listen(1024)
        lsock.settimeout(0.2)

        def accept_and_hold():
            while not stop.is_set():
                try:
                    held.append(lsock.accept()[0])
                except OSError:
                    pass

        t = threading.Thread(target=accept_and_hold)
        t.start()
        try:
            fds_before = stack.open_fds(web)
            self.replies_while_silent("a listener that accepts and never answers")
            # Every connection the server opened to it was closed again by the server: past
            # the login's first message it reads as ended.
            closed = 0
            for s in held:
                s.setblocking(False)
                try:
                    while chunk := s.recv(65536):
                        pass
                    closed += 1
                except BlockingIOError:
                    pass
            self.assertEqual(closed, len(held))
            self.assertGreaterEqual(len(held), 1)
            self.assertLessEqual(stack.open_fds(web), fds_before + CLIENTS)
        finally:
            stop.set()
            t.join()
            for s in held:
                s.close()
            lsock.close()
            self.stack.start_bouncer()
        self.settle()

    def never_reading(self, port, n=12, within=3.0):
        """n clients that ask for the large article and never read: the most database
        sessions the server still holds for them after `within` seconds (it is given until
        then to let them go), with a normal reader served meanwhile."""
        socks = []
        for _ in range(n):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /202/veliki HTTP/1.1\r\nHost: vijesti\r\n\r\n")
            socks.append(s)
        try:
            time.sleep(1)
            status, _ = stack.get(port, "/101/prvi", timeout=10)
            self.assertEqual(status, 200)
            deadline = time.monotonic() + within - 1
            while True:
                sessions = stack.sockets_to(self.stack.web_pid(), stack.BOUNCER_PORT)
                if sessions == 0 or time.monotonic() >= deadline:
                    return sessions
                time.sleep(0.1)
        finally:
            for s in socks:
                s.close()

    def test_reader_that_never_reads_holds_no_session_through_the_sidecar(self):
        self.settle()
        # Directly, they are held until the server's 15 s reply deadline; through the
        # sidecar, only while the server renders the pages into nginx's buffers (24 MiB
        # each, on a machine shared with other builds: up to a few seconds).
        direct = self.never_reading(stack.WEB_PORT, within=4)
        time.sleep(1)
        through = self.never_reading(stack.NGINX_PORT, within=10)
        print(f"\n  12 readers that never read a 24 MiB page: {direct} database sessions held "
              f"after 4 s talking to the server directly, {through} after at most 10 s "
              f"through the sidecar", flush=True)
        self.assertGreaterEqual(direct, 6)  # the control: without the sidecar they are held
        self.assertEqual(through, 0)

    def test_what_the_sidecar_adds(self):
        self.settle()
        # HTTP/1.0 without a Host header.
        with socket.create_connection(("127.0.0.1", stack.NGINX_PORT), timeout=10) as s:
            s.sendall(b"GET /101/prvi HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertIn("Server: nginx\r\n", head + "\r\n")  # no version

        import http.client
        for path, ctype in (("/", "text/html"), ("/feed.atom", "application/atom+xml"),
                            ("/sitemap.xml", "application/xml")):
            c = http.client.HTTPConnection("127.0.0.1", stack.NGINX_PORT, timeout=10)
            c.request("GET", path, headers={"Accept-Encoding": "gzip"})
            r = c.getresponse()
            body = r.read()
            c.close()
            self.assertEqual(r.status, 200, path)
            self.assertTrue(r.getheader("Content-Type", "").startswith(ctype), path)
            self.assertEqual(r.getheader("Content-Encoding"), "gzip", path)
            gzip.decompress(body)

        # The feed is kept and served from the cache the second time; the home page never is.
        statuses = []
        for path in ("/feed.atom", "/feed.atom", "/", "/"):
            c = http.client.HTTPConnection("127.0.0.1", stack.NGINX_PORT, timeout=10)
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            c.close()
            statuses.append((path, r.getheader("X-Cache-Status")))
        self.assertEqual(statuses[1], ("/feed.atom", "HIT"))
        self.assertNotIn(("/", "HIT"), statuses)

        # Every request leaves a line, a failing one too.
        stack.get(stack.NGINX_PORT, "/nema/te/stranice")
        time.sleep(0.2)
        self.assertIn('"GET /nema/te/stranice HTTP/1.1" 404', self.stack.nginx_log())


    def test_balancer_passes_a_failing_front_end_by(self):
        """The balancer in front of the sidecar and of a front end that answers 500 to
        everything (its database link down): every reader gets the page, each request the
        failing one took is retried on the healthy one and logged with both."""
        import http.server

        hits = []

        class Failing(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"sql: cannot connect to host\n"
                self.send_response(500)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        failing = http.server.ThreadingHTTPServer(("127.0.0.2", 80), Failing)
        t = threading.Thread(target=failing.serve_forever)
        t.start()
        try:
            self.settle()
            self.stack.start_balancer(81, [f"127.0.0.1:{stack.NGINX_PORT}", "127.0.0.2:80"])
            statuses = [stack.get(81, "/101/prvi")[0] for _ in range(40)]
            self.assertEqual(statuses, [200] * 40)
            self.assertGreaterEqual(len(hits), 1)  # it was asked, and its 500 went no further
            log = self.stack.balancer_log()
            self.assertIn("ua=127.0.0.2:80, 127.0.0.1:80 us=500, 200", log)
            print(f"\n  balancer: 40 of 40 pages 200 with one front end answering 500 "
                  f"({len(hits)} requests retried on the other)", flush=True)
        finally:
            failing.shutdown()
            failing.server_close()
            t.join()


if __name__ == "__main__":
    if not stack.in_private_namespace():
        sys.exit("run inside a network namespace of its own (unshare --net)")
    unittest.main()
