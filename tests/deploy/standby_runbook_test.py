"""The standby scripts of the runbook, run word for word on hosts in namespaces of their own
(tests/deploy/lab.py): a primary installed with db-host-install, and a standby host with
Debian's cluster as `apt install postgresql` leaves it, made a hot standby by standby-add;
a front end (frontend-install) reads through the database front of deploy/haproxy-pgsql.cfg;
standby-remove takes the standby out, standby-add makes it again; then the primary is lost
and primary-failed promotes the standby.

- standby-add: the copy streams from its slot on the primary, is read-only, has the site's
  role without being told, keeps no password in postgresql.auto.conf, answers the front
  ends' check line and is open to them over TLS;
- the front end reads from the standby through the front, PgBouncer's verify-full passing
  through it to the database tier's name that /etc/hosts maps to the front; standby-remove
  moves its pages to the primary without a failed page, stops the standby and drops its slot;
  standby-add makes it again on the same host;
- primary-failed refuses while the old primary still answers, and once it is fenced
  promotes the standby, which then takes writes, and repoints a second standby, which
  follows it."""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import stack  # noqa: E402

SRC = os.environ["WEB_SOURCE_DIR"]
BUILD = os.environ["WEB_BUILD_DIR"]
RUNBOOK = f"{SRC}/deploy/runbook"
PRIMARY, STANDBY, STANDBY2, FRONT_END = "10.77.0.2", "10.77.0.5", "10.77.0.6", "10.77.0.11"
TIER = "db.trelovanik.test"  # the database tier's name in pgbouncer.ini and the certificates
HIDE = ("/etc/postgresql", "/var/lib/postgresql", "/var/log/postgresql")


def psql(host, sql, db="trelovanikweb", check=True):
    return host.cmd(["runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-At", "-v",
                     "ON_ERROR_STOP=1", "-d", db], input=sql, check=check)


class StandbyRunbookTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab(BUILD)
        try:
            cls.set_up()
        except Exception:
            cls.lab.down()
            raise

    @classmethod
    def set_up(cls):
        L = cls.lab
        cls.ca = stack.TestCA(f"{L.dir}/tls")
        cls.hosts = {}
        for name, addr in (("primary", PRIMARY), ("standby", STANDBY), ("standby2", STANDBY2)):
            h = cls.hosts[name] = L.host(name, addr, hide=HIDE)
            h.sh("ver=$(ls /usr/lib/postgresql | sort -V | tail -n 1) &&"
                 " pg_createcluster $ver main >/dev/null && pg_conftool $ver main set fsync off &&"
                 " pg_ctlcluster $ver main start")
        cls.fe = L.host("fe", FRONT_END)
        password = f"{L.dir}/db-password"
        with open(password, "w") as f:
            f.write("prva lozinka\n")
        crt, key = cls.ca.issue("primary", f"IP:{PRIMARY},DNS:{TIER}")
        cls.hosts["primary"].cmd([f"{RUNBOOK}/db-host-install", "--password-file", password,
                                  "--userlist", f"{L.dir}/userlist.txt", "--certificate", crt,
                                  "--key", key, FRONT_END])
        psql(cls.hosts["primary"], "insert into articles (id, title, content, slug, original_url,"
             " source_id) values (101, 'Prvi naslov', 'Tekst.', 'prvi', 'https://example.com/1', 1);\n")
        cls.replica_password = f"{L.dir}/replica-password"
        with open(cls.replica_password, "w") as f:
            f.write("replika.lozinka_0123456789\n")
        cls.added = cls.add_standby()
        # A second one, which only follows (it is in no front here): primary-failed repoints it.
        cls.add_standby("standby2", STANDBY2)

        # The front end: installed against the primary, then given the database front and
        # PgBouncer pointed at it, as haproxy-pgsql.cfg's header says.
        L.install_package(cls.fe)
        cls.fe.cmd(["/usr/share/trelovanik-web/runbook/frontend-install", "--site-url",
                    "https://vijesti.example.org", "--database-host", PRIMARY, "--address",
                    FRONT_END, "--balancer", "10.77.0.3", "--password-file", password,
                    "--userlist", f"{L.dir}/userlist.txt", "--database-ca", cls.ca.cert])
        with open(f"{SRC}/deploy/haproxy-pgsql.cfg") as f:
            conf = f.read()
        conf = conf.replace("STANDBY-1-ADDRESS", STANDBY).replace("PRIMARY-ADDRESS", PRIMARY)
        conf = conf.replace("    server standby2 STANDBY-2-ADDRESS:5432\n", "")
        conf = conf.replace("    log /dev/log local0\n", "")
        cls.fe.cmd(["sh", "-c", "cat >/etc/haproxy/haproxy.cfg"], input=conf)
        cls.fe.sh(f"echo '127.0.0.1 {TIER}' >>/etc/hosts &&"
                  " /usr/share/trelovanik-web/runbook/check-placeholders /etc/haproxy/haproxy.cfg &&"
                  " systemctl restart haproxy &&"
                  f" sed -i 's/host={PRIMARY} port=5432/host={TIER} port=6432/' /etc/pgbouncer/pgbouncer.ini &&"
                  " systemctl restart pgbouncer")

    @classmethod
    def add_standby(cls, name="standby1", addr=STANDBY):
        crt, key = cls.ca.issue(name, f"IP:{addr},DNS:{TIER}")
        return cls.hosts["standby" if name == "standby1" else name].cmd(
            [f"{RUNBOOK}/standby-add", "--name", name, "--primary", PRIMARY,
             "--password-file", cls.replica_password, "--database-ca", cls.ca.cert,
             "--certificate", crt, "--key", key, FRONT_END])

    def page(self):
        r = self.fe.sh("curl -s -o /dev/null -w '%{http_code}' --max-time 10"
                       " http://127.0.0.1:8080/101/prvi", check=False)
        return r.stdout

    def site_sessions(self, host):
        return int(psql(host, "select count(*) from pg_stat_activity"
                              " where usename = 'trelovanik';\n", db="postgres").stdout)

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()

    def test_1_standby_add(self):
        primary, standby = self.hosts["primary"], self.hosts["standby"]
        self.assertIn(f"server standby1 {STANDBY}:5432", self.added.stdout)
        self.assertEqual(psql(primary, "select slot_name, active from pg_replication_slots"
                              " order by 1;\n", db="postgres").stdout.split(),
                         ["standby1|t", "standby2|t"])
        self.assertEqual(psql(primary, "select application_name, state from pg_stat_replication"
                              " order by 1;\n", db="postgres").stdout.split(),
                         ["standby1|streaming", "standby2|streaming"])
        # Read-only, with the rows and the site's role that came with the copy.
        self.assertEqual(psql(standby, "select pg_is_in_recovery(), title from articles;\n"
                              ).stdout.strip(), "t|Prvi naslov")
        refused = psql(standby, "insert into articles (title) values ('x');\n", check=False)
        self.assertIn("read-only transaction", refused.stderr)
        psql(primary, "insert into articles (id, title, content, slug, original_url, source_id)"
             " values (102, 'Drugi', 'Tekst.', 'drugi', 'https://example.com/2', 1);\n")
        self.assertTrue(lab.wait(lambda: psql(standby, "select count(*) from articles;\n")
                                 .stdout.strip() == "2", 10), "the new row never came")
        # The password lives in postgres's ~/.pgpass alone.
        auto = standby.sh("cat /var/lib/postgresql/*/main/postgresql.auto.conf").stdout
        self.assertIn("primary_conninfo", auto)
        self.assertNotIn("password", auto)
        self.assertNotIn("replika", auto)
        self.assertEqual(standby.sh("stat -c %a:%U /var/lib/postgresql/.pgpass").stdout.strip(),
                         "600:postgres")
        # The site's role from the front end, over TLS only; the front's check line without.
        site = (f"host={STANDBY} dbname=trelovanikweb user=trelovanik password='prva lozinka'"
                f" sslrootcert={self.ca.cert}")
        for sslmode, ok in (("verify-full", True), ("disable", False)):
            with self.subTest(sslmode=sslmode):
                r = self.fe.cmd(["psql", "-X", "-At", f"{site} sslmode={sslmode}",
                                           "-c", "select count(*) from articles"], check=False)
                self.assertEqual(r.returncode == 0, ok, r.stdout + r.stderr)
        hba = standby.sh("cat /etc/postgresql/*/main/pg_hba.conf").stdout
        self.assertIn(f"hostnossl    trelovanik    trelovanik    {FRONT_END}/32    scram-sha-256", hba)

    def test_2_front_end_reads_from_the_standby_until_it_is_removed(self):
        primary, standby = self.hosts["primary"], self.hosts["standby"]
        self.assertTrue(lab.wait(lambda: self.page() == "200", 20), "no page through the front")
        for _ in range(20):
            self.assertEqual(self.page(), "200")
        self.assertGreater(self.site_sessions(standby), 0)
        self.assertEqual(self.site_sessions(primary), 0)
        ssl = psql(standby, "select bool_and(ssl) from pg_stat_ssl join pg_stat_activity"
                            " using (pid) where usename = 'trelovanik';\n", db="postgres")
        self.assertEqual(ssl.stdout.strip(), "t", "PgBouncer's connections through the front")

        # Pages go on while it is taken out; the remote steps reach every host over ssh.
        statuses = []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                statuses.append(self.page())
        t = threading.Thread(target=reader)
        t.start()
        try:
            r = self.lab.hosts[0].cmd([f"{RUNBOOK}/standby-remove", "--name", "standby1",
                                       "--standby", STANDBY, "--primary", PRIMARY, FRONT_END])
        finally:
            stop.set()
            t.join()
        print(f"\n  standby-remove under load: {len(statuses)} pages,"
              f" {sum(s != '200' for s in statuses)} failed", flush=True)
        self.assertIn("standby1 removed", r.stdout)
        self.assertEqual([s for s in statuses if s != "200"], [])
        self.assertGreater(len(statuses), 5)
        self.assertEqual(self.page(), "200")
        self.assertGreater(self.site_sessions(primary), 0)
        self.assertEqual(psql(primary, "select slot_name from pg_replication_slots;\n",
                              db="postgres").stdout.split(), ["standby2"])
        self.assertNotEqual(standby.sh("pg_lsclusters -h | awk '{ print $4 }'").stdout.strip(),
                            "online")

    def test_3_standby_add_again(self):
        # The same host, stopped by standby-remove, made a standby again: its old copy is
        # replaced.
        self.add_standby()
        self.assertEqual(psql(self.hosts["primary"], "select application_name, state from"
                              " pg_stat_replication order by 1;\n", db="postgres").stdout.split(),
                         ["standby1|streaming", "standby2|streaming"])

    def test_4_primary_failed(self):
        primary, standby = self.hosts["primary"], self.hosts["standby"]
        args = [f"{RUNBOOK}/primary-failed", "--old-primary", PRIMARY, f"standby2={STANDBY2}"]
        r = standby.cmd(args, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("still accepts connections", r.stderr)
        self.assertEqual(psql(standby, "select pg_is_in_recovery();\n").stdout.strip(), "t")
        primary.sh("pg_ctlcluster $(pg_lsclusters -h | awk 'NR == 1 { print $1, $2 }') stop")
        standby.cmd(args)
        self.assertEqual(psql(standby, "select pg_is_in_recovery();\n").stdout.strip(), "f")
        psql(standby, "set role trelovanik_owner; insert into articles (id, title, content, slug,"
             " original_url, source_id) values (103, 'Treci', 'Tekst.', 'treci',"
             " 'https://example.com/3', 1);\n")
        # The other standby follows the new primary, the new row included.
        standby2 = self.hosts["standby2"]

        def follows():
            r = psql(standby, "select application_name, state from pg_stat_replication;\n",
                     db="postgres").stdout.split()
            return r == ["standby2|streaming"]
        self.assertTrue(lab.wait(follows, 20, 0.2), "standby2 does not follow the new primary")
        self.assertTrue(lab.wait(lambda: psql(standby2, "select count(*) from articles"
                                              " where id = 103;\n").stdout.strip() == "1", 10))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    if not stack.in_private_namespace():
        sys.exit("run it in a network namespace of its own (unshare --net)")
    unittest.main()
