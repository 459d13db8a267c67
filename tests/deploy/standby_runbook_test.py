"""The standby scripts of the runbook, run word for word on hosts in namespaces of their own
(tests/deploy/lab.py): a primary installed with db-host-install, and a standby host with
Debian's cluster as `apt install postgresql` leaves it, made a hot standby by standby-add;
then the primary is lost and primary-failed promotes the standby.

- standby-add: the copy streams from its slot on the primary, is read-only, has the site's
  role without being told, keeps no password in postgresql.auto.conf, answers the front
  ends' check line and is open to them over TLS;
- primary-failed refuses while the old primary still answers, and once it is fenced
  promotes the standby, which then takes writes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import stack  # noqa: E402

SRC = os.environ["WEB_SOURCE_DIR"]
BUILD = os.environ["WEB_BUILD_DIR"]
RUNBOOK = f"{SRC}/deploy/runbook"
PRIMARY, STANDBY, FRONT_END = "10.77.0.2", "10.77.0.5", "10.77.0.11"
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
        for name, addr in (("primary", PRIMARY), ("standby", STANDBY)):
            h = cls.hosts[name] = L.host(name, addr, hide=HIDE)
            h.sh("ver=$(ls /usr/lib/postgresql | sort -V | tail -n 1) &&"
                 " pg_createcluster $ver main >/dev/null && pg_conftool $ver main set fsync off &&"
                 " pg_ctlcluster $ver main start")
        cls.fe = L.host("fe", FRONT_END)
        password = f"{L.dir}/db-password"
        with open(password, "w") as f:
            f.write("prva lozinka\n")
        crt, key = cls.ca.issue("primary", f"IP:{PRIMARY}")
        cls.hosts["primary"].cmd([f"{RUNBOOK}/db-host-install", "--password-file", password,
                                  "--userlist", f"{L.dir}/userlist.txt", "--certificate", crt,
                                  "--key", key, FRONT_END])
        psql(cls.hosts["primary"], "insert into articles (id, title, content, slug, original_url,"
             " source_id) values (101, 'Prvi naslov', 'Tekst.', 'prvi', 'https://example.com/1', 1);\n")
        cls.replica_password = f"{L.dir}/replica-password"
        with open(cls.replica_password, "w") as f:
            f.write("replika.lozinka_0123456789\n")
        crt, key = cls.ca.issue("standby", f"IP:{STANDBY}")
        cls.added = cls.hosts["standby"].cmd(
            [f"{RUNBOOK}/standby-add", "--name", "standby1", "--primary", PRIMARY,
             "--password-file", cls.replica_password, "--database-ca", cls.ca.cert,
             "--certificate", crt, "--key", key, FRONT_END])

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()

    def test_1_standby_add(self):
        primary, standby = self.hosts["primary"], self.hosts["standby"]
        self.assertIn(f"server standby1 {STANDBY}:5432", self.added.stdout)
        self.assertEqual(psql(primary, "select slot_name, active from pg_replication_slots;\n",
                              db="postgres").stdout.split(), ["standby1|t"])
        self.assertEqual(psql(primary, "select application_name, state from pg_stat_replication;\n",
                              db="postgres").stdout.split(), ["standby1|streaming"])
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

    def test_2_primary_failed(self):
        primary, standby = self.hosts["primary"], self.hosts["standby"]
        args = [f"{RUNBOOK}/primary-failed", "--old-primary", PRIMARY]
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


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    if not stack.in_private_namespace():
        sys.exit("run it in a network namespace of its own (unshare --net)")
    unittest.main()
