"""Pages read from hot standbys, through the front end's database front (deploy/haproxy-pgsql.cfg)
between PgBouncer and the database hosts, all in a private network namespace: a primary
(127.0.0.1:5433, the stack's cluster) and two streaming standbys made from it with
pg_basebackup -R and a replication slot each (5434, 5435).

- the pages come from the standbys, none from the primary, and the site's read-only role is
  there without being made (roles replicate);
- an article written on the primary appears on the pages a little later (the figure printed);
- under a steady load of pages read from the server, one standby's postmaster is killed
  (SIGKILL): the pages move to the other and the failed replies all fall within a short
  window after the kill; then the other is killed too and the pages move to the primary.

Each figure is printed for the record."""

import http.client
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

SRC = os.environ["WEB_SOURCE_DIR"]
BUILD = os.environ["WEB_BUILD_DIR"]
FRONT_PORT = 6432  # haproxy-pgsql.cfg's listener, where PgBouncer connects
STANDBY_PORTS = (5434, 5435)
READERS = 8
# The target is 2 s (two checks a second apart, and the statements in flight at the kill);
# the bound asserted leaves room for a machine busy with other builds. The figure printed is
# the one to compare with the target.
ERROR_WINDOW_BOUND = 4.0


class Load:
    """READERS kept-alive readers of an article and the home page, straight from the server
    (no sidecar cache between), each reply recorded as (time it ended, right or not)."""

    def __init__(self):
        self.results = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._reader, args=(i,)) for i in range(READERS)]

    def _reader(self, i):
        conn = None
        n = i
        while not self.stop.is_set():
            path = ("/", "/101/prvi")[n % 2]
            n += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", stack.WEB_PORT, timeout=20)
                conn.request("GET", path)
                r = conn.getresponse()
                ok = r.status == 200 and b"Prvi naslov" in r.read()
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                ok = False
                if conn is not None:
                    conn.close()
                conn = None
            with self.lock:
                self.results.append((time.monotonic(), ok))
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

    def failures(self, since, until):
        rs = [r for r in self.results if since <= r[0] < until]
        return len(rs), [t - since for t, ok in rs if not ok]


class Standby:
    """A hot standby of the stack's primary in {dir}/sbN, listening on `port`."""

    def __init__(self, st, n, port):
        self.st, self.name, self.port = st, f"standby{n}", port
        self.data = f"{st.dir}/sb{n}"
        self.sock = f"{st.dir}/sbsock{n}"
        self.orphans = []

    def create(self):
        for d in (self.sock, self.data):
            os.makedirs(d, mode=0o700)
            shutil.chown(d, "postgres")
        # As the runbook's standby-add does it: a copy of the primary with its replication
        # settings written (-R) and a slot of its own (-C -S), so the primary keeps the WAL a
        # standby that was away still needs.
        stack.as_postgres([f"{stack.PG_BIN}/pg_basebackup", "-D", self.data, "-R", "-C",
                           "-S", self.name, "-X", "stream", "-c", "fast",
                           "-d", f"application_name={self.name}", "-h", f"{self.st.dir}/pgsock",
                           "-p", str(stack.PG_PORT), "-U", "postgres"])
        with open(f"{self.data}/postgresql.auto.conf", "a") as f:
            f.write(f"port = {self.port}\nunix_socket_directories = '{self.sock}'\n"
                    "hot_standby = on\n")
        stack.as_postgres([f"{stack.PG_BIN}/pg_ctl", "-D", self.data, "-w", "-t", "60",
                           "-l", f"{self.sock}/postgres.log", "start"])

    def psql(self, sql):
        return stack.as_postgres([f"{stack.PG_BIN}/psql", "-X", "-q", "-At", "-v",
                                  "ON_ERROR_STOP=1", "-h", self.sock, "-p", str(self.port),
                                  "-d", "trelovanikweb"], input=sql).stdout

    def kill(self):
        """SIGKILLs the postmaster alone, as a crash would; its children are noted so that
        whatever of them outlives it can be ended at the end (they should exit by
        themselves, seeing their postmaster gone)."""
        with open(f"{self.data}/postmaster.pid") as f:
            master = int(f.readline())
        self.orphans = [int(p) for p in subprocess.run(
            ["pgrep", "-P", str(master)], capture_output=True, text=True).stdout.split()]
        os.kill(master, signal.SIGKILL)

    def down(self):
        if os.path.exists(f"{self.data}/postmaster.pid") and not self.orphans:
            try:
                stack.as_postgres([f"{stack.PG_BIN}/pg_ctl", "-D", self.data, "-m",
                                   "immediate", "stop"])
            except subprocess.CalledProcessError:
                pass
        for pid in self.orphans:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if not f.read().startswith(b"postgres"):
                        continue
                os.kill(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass


def front_config(st):
    """deploy/haproxy-pgsql.cfg with its placeholders filled in for this namespace, its
    socket and log in the stack's directory."""
    with open(f"{SRC}/deploy/haproxy-pgsql.cfg") as f:
        conf = f.read()
    conf = conf.replace("STANDBY-1-ADDRESS:5432", f"127.0.0.1:{STANDBY_PORTS[0]}")
    conf = conf.replace("STANDBY-2-ADDRESS:5432", f"127.0.0.1:{STANDBY_PORTS[1]}")
    conf = conf.replace("PRIMARY-ADDRESS:5432", f"127.0.0.1:{stack.PG_PORT}")
    conf = conf.replace("/run/haproxy/admin.sock", f"{st.dir}/haproxy.sock")
    conf = conf.replace("    log /dev/log local0\n", "")
    path = f"{st.dir}/haproxy-pgsql.cfg"
    with open(path, "w") as f:
        f.write(conf)
    return path


class StandbyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.st = stack.Stack(SRC, BUILD)
        cls.standbys = []
        try:
            cls.st.start_database()
            cls.st.add_article(101, "Prvi naslov", "Prvi tekst clanka, dovoljno dug.", "prvi")
            for i in range(10):
                cls.st.add_article(300 + i, f"Naslov {i}", f"Tekst clanka broj {i}. " * 8,
                                   f"clanak-{i}", age=f"{i} hours")
            for n, port in enumerate(STANDBY_PORTS, 1):
                sb = Standby(cls.st, n, port)
                cls.standbys.append(sb)
                sb.create()
            conf = front_config(cls.st)
            check = subprocess.run(["haproxy", "-c", "-f", conf], capture_output=True, text=True)
            assert check.returncode == 0, check.stdout + check.stderr
            cls.st.procs["haproxy"] = subprocess.Popen(
                ["haproxy", "-db", "-f", conf], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            stack.wait_port(FRONT_PORT, proc=cls.st.procs["haproxy"])
            cls.wait_states({"standby1": "UP", "standby2": "UP"})
            cls.st.start_bouncer(db_port=FRONT_PORT)
            cls.st.start_web()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.st._stop("haproxy")
        for sb in cls.standbys:
            sb.down()
        cls.st.down()

    @classmethod
    def front_states(cls):
        out = subprocess.run(["socat", "-t", "2", "stdio", f"unix-connect:{cls.st.dir}/haproxy.sock"],
                             input="show stat\n", capture_output=True, text=True).stdout
        return {f[1]: f[17] for f in (line.split(",") for line in out.splitlines())
                if len(f) > 17 and f[0] == "trelovanik_database"}

    @classmethod
    def wait_states(cls, want, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            states = cls.front_states()
            if all(states.get(k, "").startswith(v) for k, v in want.items()):
                return
            time.sleep(0.1)
        raise AssertionError(f"front states {cls.front_states()}, wanted {want}")

    def site_sessions(self, where):
        """The site role's sessions on a cluster (the primary, or a Standby)."""
        sql = "select count(*) from pg_stat_activity where usename = 'trelovanik';\n"
        out = self.st.psql(sql) if where is None else where.psql(sql)
        return int(out)

    def test_placeholders_refused(self):
        with open(f"{SRC}/deploy/haproxy-pgsql.cfg") as f:
            shipped = f.read()
        half = shipped.replace("STANDBY-1-ADDRESS", "10.0.0.11").replace("STANDBY-2-ADDRESS",
                                                                         "10.0.0.12")
        cases = [("shipped", shipped, "STANDBY-1-ADDRESS never filled in"),
                 ("standbys only", half, "PRIMARY-ADDRESS never filled in"),
                 ("filled in", half.replace("PRIMARY-ADDRESS", "10.0.0.10"), None)]
        for what, text, refusal in cases:
            with self.subTest(what):
                path = f"{self.st.dir}/placeholders.cfg"
                with open(path, "w") as f:
                    f.write(text)
                r = subprocess.run([f"{SRC}/deploy/runbook/check-placeholders", path],
                                   capture_output=True, text=True)
                if refusal is None:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(refusal, r.stderr)

    def test_standbys_serve_pages_and_survive_a_kill(self):
        # The site's role was never made on the standbys: it came with the copy.
        for sb in self.standbys:
            self.assertEqual(sb.psql("select pg_is_in_recovery();\n").strip(), "t")
            self.assertEqual(sb.psql("select rolcanlogin from pg_roles"
                                     " where rolname = 'trelovanik';\n").strip(), "t")

        with Load() as load:
            time.sleep(2)
            # Pages come from the standbys; the primary holds none of the site's sessions.
            on_standbys = [self.site_sessions(sb) for sb in self.standbys]
            self.assertEqual(self.site_sessions(None), 0)
            self.assertGreater(sum(on_standbys), 0)

            # Lag under load: an article written on the primary, polled for on the site.
            t0 = time.monotonic()
            self.st.add_article(102, "Novi naslov", "Novi tekst.", "novi")
            while time.monotonic() - t0 < 10:
                status, _ = stack.get(stack.WEB_PORT, "/102/novi", timeout=10)
                if status == 200:
                    break
                time.sleep(0.005)
            seen_after = time.monotonic() - t0
            lag = self.st.psql("select application_name, state, pg_wal_lsn_diff("
                               "pg_current_wal_lsn(), replay_lsn), coalesce(replay_lag::text,"
                               " '-') from pg_stat_replication order by 1;\n", db="postgres")
            print(f"\n  sessions on standbys {on_standbys}; a new article on the pages after "
                  f"{seen_after * 1000:.0f} ms; pg_stat_replication (name|state|bytes "
                  f"behind|replay_lag): {lag.strip().replace(chr(10), '; ')}", flush=True)
            self.assertEqual(status, 200, "the new article never reached the standbys")

            # One standby crashes: the pages move to the other.
            before = time.monotonic()
            self.standbys[0].kill()
            killed = time.monotonic()
            self.wait_states({"standby1": "DOWN", "standby2": "UP"})
            marked_down = time.monotonic() - killed
            time.sleep(3)
            after_first = time.monotonic()
            sessions_left = self.site_sessions(self.standbys[1])

            # The other one too: the pages move to the primary (the backup server).
            self.standbys[1].kill()
            killed2 = time.monotonic()
            self.wait_states({"standby2": "DOWN", "primary": "UP"})
            time.sleep(3)
            on_primary = self.site_sessions(None)
            end = time.monotonic()

        base_total, base_bad = load.failures(0, before)
        total1, bad1 = load.failures(killed, after_first)
        total2, bad2 = load.failures(killed2, end)
        window1 = max(bad1, default=0.0)
        window2 = max(bad2, default=0.0)
        print(f"  standby1 killed: out of the front after {marked_down:.2f} s; {total1} replies,"
              f" {len(bad1)} failed, the last {window1:.2f} s after the kill", flush=True)
        print(f"  standby2 killed (the primary next): {total2} replies, {len(bad2)} failed,"
              f" the last {window2:.2f} s after the kill", flush=True)
        self.assertGreater(base_total, 50, "the load did not run")
        self.assertEqual(base_bad, [], "pages failed before any fault")
        self.assertGreater(total1, 50)
        self.assertLessEqual(window1, ERROR_WINDOW_BOUND)
        self.assertGreater(sessions_left, 0, "the pages did not move to standby2")
        self.assertGreater(total2, 50)
        self.assertLessEqual(window2, ERROR_WINDOW_BOUND)
        self.assertGreater(on_primary, 0, "the pages did not move to the primary")


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    if not stack.in_private_namespace():
        sys.exit("run it in a network namespace of its own (unshare --net)")
    unittest.main()
