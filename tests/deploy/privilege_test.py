"""What the site's role may do in its database, on a private cluster (stack.py) set up the way
scripts/postgres-setup does it (scripts/postgres-roles.sql), fresh and migrated from the
earlier layout in which the site's role owned the database, the schema and the table. The
role reads articles; every write, every CREATE (table, schema, temporary table, function),
DROP and ALTER is refused, and the migration keeps every row and stays put when run again.

Run as root in a network namespace of its own (tests/deploy/CMakeLists.txt does)."""

import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

SRC = os.environ.get("WEB_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("WEB_BUILD_DIR", os.path.join(SRC, "build"))

# Each statement as the site's role, over TCP with its password, as the server logs in.
REFUSED = [
    "insert into articles (title) values ('x')",
    "update articles set title = 'x'",
    "delete from articles",
    "truncate articles",
    "select nextval(pg_get_serial_sequence('articles', 'id'))",
    "create table t (n int)",
    "create table public.t (n int)",
    "create temporary table t (n int)",
    "create schema s",
    "create function f() returns int language sql as 'select 1'",
    "create view v as select 1",
    "drop table articles",
    "alter table articles add column x int",
    "create index on articles (slug)",
    "comment on table articles is 'x'",
    "drop schema public cascade",
    "alter schema public rename to p",
    "alter database trelovanikweb set work_mem = '1MB'",
    "alter database trelovanikweb rename to x",
    "set role trelovanik_owner",
]


class Privileges(unittest.TestCase):
    def setUp(self):
        self.stack = stack.Stack(SRC, BUILD)

    def tearDown(self):
        self.stack.down()

    def as_site(self, sql):
        """psql as the site's role over TCP: (exit status, stderr)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PGPASSWORD": self.stack.password}
        p = subprocess.run([f"{stack.PG_BIN}/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
                            "-h", "127.0.0.1", "-p", str(stack.PG_PORT),
                            "-U", "trelovanik", "-d", "trelovanikweb"],
                           input="\\set VERBOSITY verbose\n" + sql + ";\n", capture_output=True,
                           text=True, env=env, cwd="/")
        return p.returncode, p.stdout, p.stderr

    def check_reads_only(self, rows):
        rc, out, err = self.as_site("select count(*) from articles")
        self.assertEqual((rc, out.strip(), err), (0, str(rows), ""))
        for sql in REFUSED:
            with self.subTest(sql=sql):
                rc, _, err = self.as_site(sql)
                self.assertNotEqual(rc, 0, f"the site's role may run: {sql}")
                # 42501 insufficient_privilege (also "must be owner"); 42P01 would mean the
                # statement failed for another reason and proves nothing.
                self.assertIn("42501", err, err)
        self.assertEqual(self.stack.psql("select count(*) from articles").strip(), str(rows))
        owners = self.stack.psql(
            "select pg_get_userbyid(datdba) from pg_database where datname = current_database()"
            " union all select nspowner::regrole::text from pg_namespace where nspname = 'public'"
            " union all select relowner::regrole::text from pg_class"
            "  where relname in ('articles', 'articles_id_seq') order by 1")
        self.assertEqual(owners.split(), ["trelovanik_owner"] * 4)

    def add_rows(self):
        self.stack.psql("insert into articles (title, content, slug) select 'Naslov ' || i,"
                        " 'Tekst ' || i, 'clanak-' || i from generate_series(1, 3) i")

    def test_fresh_setup(self):
        self.stack.start_database()
        self.add_rows()  # the superuser writes, as the demo loader does
        self.check_reads_only(3)
        # The owner role writes (the gatherer's way), and cannot log in itself.
        self.stack.psql("set role trelovanik_owner; insert into articles (title) values ('od vlasnika')")
        self.check_reads_only(4)
        self.assertEqual(self.stack.psql("select rolcanlogin from pg_roles where rolname = 'trelovanik_owner'",
                                         db="postgres").strip(), "f")

    def test_migrated_from_the_layout_where_the_site_owned_everything(self):
        self.stack.start_database(layout="legacy")
        self.add_rows()
        rc, _, err = self.as_site("create table t (n int)")
        self.assertEqual((rc, err), (0, ""), "the old layout let the site's role create tables")
        self.as_site("drop table t")
        self.stack.apply_roles()
        self.check_reads_only(3)
        # Again: nothing changes, nothing is lost, the id sequence goes on where it was.
        self.stack.apply_roles()
        self.check_reads_only(3)
        self.stack.psql("insert into articles (title) values ('nova')")
        self.assertEqual(self.stack.psql("select max(id) from articles").strip(), "4")
        self.check_reads_only(4)


if __name__ == "__main__":
    if not stack.in_private_namespace():
        print("skipped: run in a network namespace of its own (ctest does)")
        sys.exit(77)
    unittest.main(verbosity=2)
