"""The runbook, run word for word on a deployment of hosts in network namespaces: a database
host (Debian's PostgreSQL cluster), two front ends (PgBouncer, the server, the nginx sidecar)
and the balancer (HAProxy), each set up by its install script and each daemon started by its
unit's command. Readers on the bridge send a steady load through the balancer, and every
fault is counted reply by reply:

- a database restart without the runbook: never a 502, errors no longer than the database
  is down plus 1 s; db-restart with a restart that takes 7 s: no error at all;
- a frozen front end (its server stopped): out of rotation within 3 s, and after that no
  reply slower than 1 s;
- a database frozen for 10 s: 503s with a Retry-After, never a 502, and pages again within
  1 s of the database;
- frontend-restart, template-change and rotate-password under load: no error;
- placeholders left in the shipped files stop the start with the file and the key.

Each figure is printed for the record."""

import http.client
import os
import signal
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import stack  # noqa: E402

SRC = os.environ["WEB_SOURCE_DIR"]
BUILD = os.environ["WEB_BUILD_DIR"]
RUNBOOK = f"{SRC}/deploy/runbook"

DB, LB = "10.77.0.2", "10.77.0.3"
FES = {"fe1": "10.77.0.11", "fe2": "10.77.0.12"}
SITE = "https://vijesti.example.org"
READERS = 12
RATE = 200  # replies a second, all readers together


def reader_addr(i):
    return f"10.77.0.{100 + i}"


TLS = {}  # "context": the readers' TLS context, trusting the test's CA


def site_conn(timeout, source=None):
    """A reader's connection to the site: https on the balancer."""
    return http.client.HTTPSConnection(LB, 443, timeout=timeout, context=TLS["context"],
                                       source_address=source)


class Load:
    """READERS kept-alive readers of the home page and an article through the balancer, at
    RATE pages a second in all; each reply recorded as (start, end, status, Retry-After)."""

    def __init__(self):
        self.results = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._reader, args=(i,)) for i in range(READERS)]

    def _reader(self, i):
        conn = None
        paths = ["/", "/101/prvi"]
        period = READERS / RATE
        next_at = time.monotonic() + i * period / READERS
        n = i
        while not self.stop.is_set():
            now = time.monotonic()
            if now < next_at:
                time.sleep(next_at - now)
            next_at = max(next_at + period, time.monotonic() - period)
            path = paths[n % 2]
            n += 1
            t0 = time.monotonic()
            retry_after = None
            try:
                if conn is None:
                    # Each reader from an address of its own, as readers are (the
                    # sidecars limit pages per address).
                    conn = site_conn(30, (reader_addr(i), 0))
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                status = r.status
                retry_after = r.getheader("Retry-After")
                if status == 200 and b"Prvi naslov" not in body:
                    status = -2  # a 200 without the page
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                status = -1
                if conn is not None:
                    conn.close()
                conn = None
            with self.lock:
                self.results.append((t0, time.monotonic(), status, retry_after))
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

    def bad(self, since=0.0):
        return [r for r in self.results if r[0] >= since and r[2] != 200]

    def report(self, what, since=0.0):
        rs = [r for r in self.results if r[0] >= since]
        bad = self.bad(since)
        by_status = {}
        for r in bad:
            by_status[r[2]] = by_status.get(r[2], 0) + 1
        window = (max(r[1] for r in bad) - min(r[1] for r in bad)) if bad else 0.0
        print(f"\n  {what}: {len(rs)} replies, {len(bad)} failed over {window:.2f} s, "
              f"by status {by_status}", flush=True)
        return rs, bad, window, by_status


class RunbookTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab(BUILD)
        try:
            for i in range(READERS):
                lab.run(["ip", "addr", "add", f"{reader_addr(i)}/24", "dev", lab.BRIDGE])
            cls.set_up()
        except Exception:
            cls.lab.down()
            raise

    @classmethod
    def set_up(cls):
        L = cls.lab
        # The database host: Debian's cluster as `apt install postgresql` leaves it, then the
        # runbook's install, opening it to both front ends.
        cls.db = L.host("db", DB, hide=("/etc/postgresql", "/var/lib/postgresql",
                                         "/var/log/postgresql"))
        cls.db.sh("ver=$(ls /usr/lib/postgresql | sort -V | tail -n 1) &&"
                  " pg_createcluster $ver main >/dev/null && pg_conftool $ver main set fsync off &&"
                  " pg_ctlcluster $ver main start")
        cls.password = f"{L.dir}/db-password"
        with open(cls.password, "w") as f:
            f.write("prva lozinka\n")
        cls.userlist = f"{L.dir}/userlist.txt"
        # The database host's certificate, for the address the front ends' pgbouncer.ini names.
        cls.ca = stack.TestCA(f"{L.dir}/tls")
        crt, key = cls.ca.issue("database", f"IP:{DB}")
        cls.db.cmd([f"{RUNBOOK}/db-host-install", "--password-file", cls.password,
                    "--userlist", cls.userlist, "--certificate", crt, "--key", key]
                   + list(FES.values()))
        rows = [(101, "Prvi naslov", "Prvi tekst clanka, dovoljno dug.", "prvi", "0 minutes")]
        rows += [(300 + i, f"Naslov {i}", f"Tekst clanka broj {i}. " * 8, f"clanak-{i}",
                  f"{i} hours") for i in range(20)]
        sql = "".join(f"insert into articles (id, title, content, slug, original_url, source_id,"
                      f" created_at) values ({i}, '{t}', '{c}', '{s}', 'https://example.com/{i}',"
                      f" 1, now() - interval '{a}');\n" for i, t, c, s, a in rows)
        cls.db.cmd(["runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                    "-d", "trelovanikweb"], input=sql)

        # The front ends: the package, then the runbook's install.
        cls.fe = {}
        for name, addr in FES.items():
            h = cls.fe[name] = L.host(name, addr)
            L.install_package(h)
            h.cmd(["/usr/share/trelovanik-web/runbook/frontend-install", "--site-url", SITE,
                   "--database-host", DB, "--address", addr, "--balancer", LB,
                   "--password-file", cls.password, "--userlist", cls.userlist,
                   "--database-ca", cls.ca.cert])

        # The balancer: installed with the first front end and the site's certificate (chain
        # and key in one file), the second front end added.
        crt, key = cls.ca.issue("site", f"IP:{LB}")
        pem = f"{L.dir}/site.pem"
        with open(pem, "w") as f, open(crt) as c, open(key) as k:
            f.write(c.read() + k.read())
        TLS["context"] = ssl.create_default_context(cafile=cls.ca.cert)
        cls.lb = L.host("lb", LB)
        cls.lb.cmd([f"{RUNBOOK}/balancer-install", "--certificate", pem, FES["fe1"]])
        cls.lb.cmd([f"{RUNBOOK}/frontend-add", "fe2", FES["fe2"]])

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()

    # --- helpers ---------------------------------------------------------------------------

    def hap(self, command):
        return self.lb.sh(f"echo '{command}' | socat stdio unix-connect:/run/haproxy/admin.sock"
                          ).stdout

    def status_of(self, name):
        for line in self.hap("show stat").splitlines():
            f = line.split(",")
            if len(f) > 17 and f[0] == "trelovanik_frontends" and f[1] == name:
                return f[17]
        return None

    def settle(self):
        """Both front ends up at the balancer and the site answering through it."""
        def ok():
            if any(self.status_of(n) != "UP" for n in FES):
                return False
            try:
                c = site_conn(5)
                c.request("GET", "/101/prvi")
                return c.getresponse().status == 200
            except OSError:
                return False
        self.assertTrue(lab.wait(ok, 30, 0.2), "the site does not recover")

    def postgres_pids(self):
        pids = self.db.pids_named("postgres")
        assert pids, "no postgres on the database host"
        return pids

    # --- the tests -------------------------------------------------------------------------

    def test_install_left_owners_modes_and_no_placeholder(self):
        fe = self.fe["fe1"]
        for path, want in (("/etc/pgbouncer/userlist.txt", "postgres:postgres 640"),
                           ("/etc/pgbouncer/pgbouncer.ini", "postgres:postgres 640"),
                           ("/etc/trelovanik-web/db-password", "root:root 600"),
                           ("/etc/trelovanik-web/env", "root:root 640"),
                           ("/etc/nginx/conf.d/trelovanik-web.conf", "root:root 644")):
            with self.subTest(path=path):
                self.assertEqual(fe.sh(f"stat -c '%U:%G %a' {path}").stdout.strip(), want)
        fe.cmd(["/usr/share/trelovanik-web/runbook/check-placeholders"])
        self.assertEqual(fe.sh("curl -sS http://127.0.0.1:9100/healthz").stdout, "ok\n")


    def test_readers_on_https_only(self):
        """Port 80 sends readers to https (but certbot's challenge); https carries HSTS; the
        certificate is root's alone on the balancer; TLS below 1.2 is refused."""
        c = http.client.HTTPConnection(LB, 80, timeout=5)
        c.request("GET", "/101/prvi?x=1")
        r = c.getresponse()
        r.read()
        self.assertEqual((r.status, r.getheader("Location")), (301, f"https://{LB}/101/prvi?x=1"))
        c = http.client.HTTPConnection(LB, 80, timeout=5)
        c.request("GET", "/.well-known/acme-challenge/token")
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 503)  # to certbot, which runs only while it renews
        c = site_conn(5)
        c.request("GET", "/101/prvi")
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Strict-Transport-Security"), "max-age=63072000")
        self.assertEqual(self.lb.sh("stat -c '%U %a' /etc/haproxy/certs/site.pem").stdout,
                         "root 600\n")
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.load_verify_locations(self.ca.cert)
        old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
        old.set_ciphers("ALL:@SECLEVEL=0")
        with self.assertRaises(ssl.SSLError):
            c = http.client.HTTPSConnection(LB, 443, timeout=5, context=old)
            c.request("GET", "/")

    def test_db_open_to_is_idempotent_and_adds_only_what_is_new(self):
        hba = "$(ls /etc/postgresql/*/main/pg_hba.conf)"
        before = self.db.sh(f"cat {hba}").stdout
        pid = self.db.sh("head -n 1 /var/lib/postgresql/*/main/postmaster.pid").stdout
        # The front ends again: nothing new, no restart.
        out = self.db.cmd([f"{RUNBOOK}/db-open-to"] + list(FES.values())).stdout
        self.assertNotIn("restarting", out)
        self.assertEqual(self.db.sh(f"cat {hba}").stdout, before)
        # A third front end on the same network: its line first, the listen address kept.
        self.db.sh(f"cp -p {hba} {self.lab.dir}/pg_hba.kept")
        try:
            out = self.db.cmd([f"{RUNBOOK}/db-open-to", "10.77.0.13"]).stdout
            self.assertNotIn("restarting", out)
            after = self.db.sh(f"cat {hba}").stdout
            self.assertTrue(after.startswith("# trelovanik-web: the site's role from a front end\n"
                                             "hostssl    trelovanikweb    trelovanik"
                                             "    10.77.0.13/32    scram-sha-256\n"), after[:200])
            self.assertTrue(after.endswith(before))
            self.assertEqual(self.db.sh("head -n 1 /var/lib/postgresql/*/main/postmaster.pid"
                                        ).stdout, pid)
            p = self.db.cmd([f"{RUNBOOK}/db-open-to", "10.77.0.13/24"], check=False)
            self.assertNotEqual(p.returncode, 0)  # addresses only, no networks
        finally:
            self.db.sh(f"cp -p {self.lab.dir}/pg_hba.kept {hba} && pg_ctlcluster $(pg_lsclusters -h |"
                       " awk 'NR == 1 { print $1, $2 }') reload")

    def test_placeholders_stop_the_start(self):
        """A shipped file copied without filling it in: the unit refuses to start, with one
        line naming the file and the key."""
        fe = self.fe["fe2"]
        ex = "/usr/share/trelovanik-web/runbook/files"
        cases = [(fe, f"{ex}/pgbouncer.ini", "/etc/pgbouncer/pgbouncer.ini", "DATABASE-HOST"),
                 (fe, f"{ex}/trelovanik-web.env", "/etc/trelovanik-web/env", "SITE_URL"),
                 (fe, f"{ex}/nginx-sidecar.conf", "/etc/nginx/conf.d/trelovanik-web.conf",
                  "FRONT-END-ADDRESS"),
                 (self.lb, f"{RUNBOOK}/../haproxy.cfg", "/etc/haproxy/haproxy.cfg",
                  "FRONT-END-1")]
        for host, shipped, path, key in cases:
            with self.subTest(path=path):
                host.sh(f"cp -p {path} {path}.kept && cp {shipped} {path}")
                try:
                    # Without arguments it looks at all of them, as the unit runs it.
                    p = host.cmd([f"{RUNBOOK}/check-placeholders"], check=False)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                    self.assertIn(f"{path}: {key} never filled in", p.stderr)
                finally:
                    host.sh(f"mv {path}.kept {path}")
        # And the units run it: the server's unit with the shipped settings file refuses.
        kept = f"{self.lab.dir}/env.kept"
        fe.sh(f"cp -p /etc/trelovanik-web/env {kept} &&"
              f" cp {ex}/trelovanik-web.env /etc/trelovanik-web/env")
        try:
            unit = fe.sh("cp /lib/systemd/system/trelovanik-web.service"
                         " /etc/systemd/system/trelovanik-web-check.service &&"
                         " sed -i 's|^ExecStart=.*|ExecStart=/bin/true|'"
                         " /etc/systemd/system/trelovanik-web-check.service &&"
                         " systemctl start trelovanik-web-check", check=False)
            self.assertNotEqual(unit.returncode, 0)
            self.assertIn("/etc/trelovanik-web/env: SITE_URL never filled in", unit.stderr)
        finally:
            fe.sh(f"mv {kept} /etc/trelovanik-web/env &&"
                  " rm -f /etc/systemd/system/trelovanik-web-check.service")

    def test_database_restart_without_the_runbook(self):
        """An unpaused restart: errors for no longer than the database is down plus 1 s, and
        not one of them the balancer's 502."""
        self.settle()
        with Load() as load:
            time.sleep(1)
            t0 = time.monotonic()
            self.db.cmd(["systemctl", "restart", "postgresql"])
            down = time.monotonic() - t0
            time.sleep(3)
        _, bad, window, by_status = load.report(f"database restart without a pause ({down:.2f} s)")
        self.assertNotIn(502, by_status)
        self.assertNotIn(-1, by_status)
        self.assertLessEqual(window, down + 1.0)

    def test_db_restart_taking_7s_costs_nothing(self):
        self.settle()
        self.db.sh("mkdir -p /run/test-systemd && echo 7 >/run/test-systemd/postgresql.delay")
        try:
            with Load() as load:
                time.sleep(1)
                t0 = time.monotonic()
                self.db.cmd([f"{RUNBOOK}/db-restart"] + list(FES.values()))
                took = time.monotonic() - t0
                time.sleep(2)
        finally:
            self.db.sh("rm -f /run/test-systemd/postgresql.delay")
        _, bad, _, by_status = load.report(f"db-restart, the restart taking 7 s ({took:.1f} s)")
        self.assertGreaterEqual(took, 7)
        self.assertEqual(len(bad), 0, by_status)
        # The timeouts are back to the file's.
        for fe in self.fe.values():
            out = fe.sh("runuser -u postgres -- psql -X -At -h /run/pgbouncer -p 5432 -U postgres"
                        " pgbouncer -c 'SHOW CONFIG' | grep -E '^query_(wait_)?timeout[|]'"
                        " | cut -d'|' -f1,2 | sort").stdout
            self.assertEqual(out, "query_timeout|5\nquery_wait_timeout|5\n")

    def test_db_restart_past_its_bound_releases_every_front_end(self):
        """A restart slower than the bound: the script fails, and no PgBouncer is left
        paused (that would hold every page of the site until someone noticed)."""
        self.settle()
        self.db.sh("mkdir -p /run/test-systemd && echo 4 >/run/test-systemd/postgresql.delay")
        try:
            p = self.db.cmd([f"{RUNBOOK}/db-restart", "--bound", "2"] + list(FES.values()),
                            check=False)
        finally:
            self.db.sh("rm -f /run/test-systemd/postgresql.delay")
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertIn("past the bound of 2 s", p.stderr)
        for name, fe in self.fe.items():
            out = fe.sh("runuser -u postgres -- psql -X -At -h /run/pgbouncer -p 5432 -U postgres"
                        " pgbouncer -c 'SHOW DATABASES' | grep '^trelovanikweb|'").stdout
            paused = fe.sh("runuser -u postgres -- psql -X -h /run/pgbouncer -p 5432 -U postgres"
                           " pgbouncer -c 'SHOW DATABASES' | head -n 1").stdout
            col = [c.strip() for c in paused.split("|")].index("paused")
            self.assertEqual(out.split("|")[col], "0", f"{name}: {out}")
        self.settle()

    def test_frozen_front_end_leaves_rotation(self):
        """A front end that stops answering, its server or its sidecar stopped (SIGSTOP): out
        of rotation within 3 s, and after that no reply slower than 1 s."""
        fe = self.fe["fe1"]
        for what, pids in (("server", lambda: [fe.main_pid("trelovanik-web")]),
                           ("sidecar", lambda: fe.pids_named("nginx"))):
            with self.subTest(frozen=what):
                self.settle()
                with Load() as load:
                    time.sleep(1)
                    stopped = pids()
                    t0 = time.monotonic()
                    for pid in stopped:
                        os.kill(pid, signal.SIGSTOP)
                    try:
                        out = lab.wait(lambda: self.status_of("fe1").startswith("DOWN"), 10, 0.05)
                        gone = time.monotonic() - t0
                        time.sleep(3)
                    finally:
                        for pid in stopped:
                            os.kill(pid, signal.SIGCONT)
                    time.sleep(0.5)
                self.assertTrue(out, "fe1 never went down")
                after = [r for r in load.results if r[0] >= t0 + gone]
                slowest = max(r[1] - r[0] for r in after)
                load.report(f"{what} frozen: out of rotation after {gone:.2f} s, slowest reply"
                            f" after that {slowest:.2f} s")
                self.assertLessEqual(gone, 3.0)
                self.assertLessEqual(slowest, 1.0)
                self.assertTrue(all(r[2] == 200 for r in after))

    def test_frozen_database(self):
        """10 s of a database that answers nothing: the readers get the 503 page with a
        Retry-After, never a 502, and pages again within 1 s of the database."""
        self.settle()
        with Load() as load:
            time.sleep(1)
            pids = self.postgres_pids()
            for p in pids:
                os.kill(p, signal.SIGSTOP)
            t0 = time.monotonic()
            try:
                time.sleep(10)
            finally:
                for p in pids:
                    os.kill(p, signal.SIGCONT)
            back = time.monotonic()
            time.sleep(3)
        _, bad, _, by_status = load.report("database frozen 10 s", since=t0 - 1)
        self.assertNotIn(502, by_status)
        self.assertNotIn(-1, by_status)
        self.assertTrue(bad, "the freeze cost nothing: was it a freeze?")
        self.assertEqual(set(by_status), {503}, by_status)
        self.assertTrue(all(r[3] for r in bad), "a 503 without Retry-After")
        # Requests started a second after the database came back are all pages.
        late = [r for r in load.results if r[0] >= back + 1.0]
        self.assertTrue(late and all(r[2] == 200 for r in late))

    def test_front_end_restart_template_change_and_password_rotation(self):
        """The runbook's procedures on the front ends under load, each with no failed page."""
        new_password = f"{self.lab.dir}/db-password-2"
        with open(new_password, "w") as f:
            f.write("druga lozinka\n")
        new_userlist = f"{self.lab.dir}/userlist-2.txt"
        steps = [
            ("frontend-restart fe1", self.lb, [f"{RUNBOOK}/frontend-restart", "fe1"]),
            ("template-change fe1 fe2", self.lb, [f"{RUNBOOK}/template-change", "fe1", "fe2"]),
            ("rotate-password --database", self.db,
             [f"{RUNBOOK}/rotate-password", "--database", "--password-file", new_password,
              "--userlist", new_userlist]),
            ("rotate-password fe1 fe2", self.lb,
             [f"{RUNBOOK}/rotate-password", "--password-file", new_password, "--userlist",
              new_userlist, "fe1", "fe2"]),
            ("frontend-drain fe2", self.lb, [f"{RUNBOOK}/frontend-drain", "fe2"]),
            ("frontend-drain --undo fe2", self.lb, [f"{RUNBOOK}/frontend-drain", "--undo", "fe2"]),
        ]
        for what, host, argv in steps:
            with self.subTest(step=what):
                if "--undo" not in argv:
                    self.settle()
                old_pid = self.fe["fe1"].main_pid("trelovanik-web")
                with Load() as load:
                    time.sleep(0.5)
                    t0 = time.monotonic()
                    host.cmd(argv)
                    took = time.monotonic() - t0
                    time.sleep(0.5)
                _, bad, _, by_status = load.report(f"{what} ({took:.1f} s)")
                self.assertEqual(len(bad), 0, by_status)
                if what.startswith(("frontend-restart", "template-change", "rotate-password fe")):
                    self.assertNotEqual(self.fe["fe1"].main_pid("trelovanik-web"), old_pid)
        # The new password is what the front ends use now: their own health check logs in.
        for fe in self.fe.values():
            self.assertEqual(fe.sh("curl -sS http://127.0.0.1:9100/healthz").stdout, "ok\n")
            self.assertEqual(fe.sh("stat -c '%U:%G %a' /etc/pgbouncer/userlist.txt").stdout,
                             "postgres:postgres 640\n")


if __name__ == "__main__":
    with open("/proc/self/net/dev") as f:
        if [line.split(":", 1)[0].strip() for line in f.readlines()[2:]] != ["lo"]:
            sys.exit("run inside a network namespace of its own (unshare --net)")
    unittest.main()
