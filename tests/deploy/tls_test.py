"""TLS at both ends of the deployment, with a CA the test makes (openssl), in a network
namespace of its own:

- the balancer (deploy/nginx-balancer.conf as shipped, its certificate paths filled in)
  serves the site on 443 to a client that trusts the CA, with HSTS, speaks TLS 1.2 and 1.3
  and refuses 1.1 and 1.0; its port 80 redirects every address to https;
- PgBouncer (deploy/pgbouncer.ini: verify-full) logs in to the database over TLS with a
  certificate for its host from the CA, and refuses one for another name, one from another
  CA, and a database without TLS."""

import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

SRC = os.environ.get("WEB_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("WEB_BUILD_DIR", os.path.join(SRC, "build"))
NAME = "vijesti.example.org"


class FrontDoor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = stack.Stack(SRC, BUILD)
        try:
            cls.stack.up()
            cls.stack.add_article(101, "Prvi naslov", "Prvi red", "prvi")
            crt, key = cls.stack.ca.issue("site", f"DNS:{NAME}")
            with open(crt) as a, open(cls.stack.ca.cert) as b, open(f"{crt}.chain", "w") as out:
                out.write(a.read() + b.read())
            cls.stack.start_balancer(81, [f"127.0.0.1:{stack.NGINX_PORT}", "127.0.0.2:80"],
                                     tls=(443, f"{crt}.chain", key))
        except BaseException:
            cls.stack.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.down()

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "10", "--resolve", f"{NAME}:443:127.0.0.1",
                               "--resolve", f"{NAME}:81:127.0.0.1", "--cacert", self.stack.ca.cert,
                               "-D", "-", *args], capture_output=True, text=True)

    def test_https_serves_the_site_with_hsts(self):
        for version in ("--tlsv1.2", "--tlsv1.3"):
            with self.subTest(version=version):
                extra = ["--tls-max", "1.2"] if version == "--tlsv1.2" else []
                r = self.curl(version, *extra, f"https://{NAME}/101/prvi")
                self.assertEqual(r.returncode, 0, r.stderr)
                head, _, body = r.stdout.partition("\n\n")
                self.assertTrue(head.startswith("HTTP/1.1 200"), head)
                self.assertIn("\nStrict-Transport-Security: max-age=63072000", head)
                self.assertIn("<h1>Prvi naslov</h1>", body)
        # A client that does not trust the CA gets no page.
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "--resolve", f"{NAME}:443:127.0.0.1",
                            f"https://{NAME}/"], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)

    def test_old_protocols_are_refused(self):
        for flag in ("-tls1_1", "-tls1"):
            with self.subTest(flag=flag):
                # The client allows the old protocol (security level 0): the refusal is the server's.
                r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", NAME,
                                    flag, "-cipher", "DEFAULT:@SECLEVEL=0"], input="", capture_output=True,
                                   text=True, timeout=10)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertNotIn("BEGIN CERTIFICATE", r.stdout)
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", NAME,
                            "-tls1_2", "-CAfile", self.stack.ca.cert, "-verify_return_error"],
                           input="", capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)  # the control: 1.2 works this way

    def test_port_80_redirects_to_https(self):
        for path in ("/", "/101/prvi", "/dan/2026-01-02?x=1"):
            with self.subTest(path=path):
                r = self.curl(f"http://{NAME}:81{path}")
                self.assertEqual(r.returncode, 0, r.stderr)
                head = r.stdout.partition("\n\n")[0]
                self.assertTrue(head.startswith("HTTP/1.1 301"), head)
                self.assertIn(f"\nLocation: https://{NAME}{path}\n", head + "\n")


class DatabaseLink(unittest.TestCase):
    def setUp(self):
        self.stack = stack.Stack(SRC, BUILD)
        self.stack.start_database()

    def tearDown(self):
        self.stack.down()

    def login_through_bouncer(self):
        """psql as the site's role through PgBouncer: (exit status, output)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PGPASSWORD": self.stack.password,
               "PGCONNECT_TIMEOUT": "5"}
        r = subprocess.run([f"{stack.PG_BIN}/psql", "-X", "-At", "-h", "127.0.0.1", "-p",
                            str(stack.BOUNCER_PORT), "-U", "trelovanik", "-d", "trelovanikweb", "-c",
                            "select ssl from pg_stat_ssl where pid = pg_backend_pid()"],
                           capture_output=True, text=True, env=env, timeout=30)
        return r.returncode, r.stdout.strip() + r.stderr.strip()

    def serve(self, crt, key, ssl="on"):
        self.stack.psql(f"alter system set ssl = {ssl};\n"
                        f"alter system set ssl_cert_file = '{crt}';\n"
                        f"alter system set ssl_key_file = '{key}';\n", db="postgres")
        self.stack.restart_postgres("fast")

    def test_verify_full_takes_the_right_certificate_only(self):
        ca = self.stack.ca
        other = stack.TestCA(f"{self.stack.dir}/other-ca", "Another CA")
        right = ca.issue("right", "IP:127.0.0.1", owner="postgres")
        cases = [
            ("the host's name, our CA", right, "on", True),
            ("another name", ca.issue("wrong-name", "DNS:db.other.example, IP:127.0.0.2", owner="postgres"),
             "on", False),
            ("another CA", other.issue("other-ca", "IP:127.0.0.1", owner="postgres"), "on", False),
            ("no TLS at all", right, "off", False),
        ]
        for why, (crt, key), ssl, accepted in cases:
            with self.subTest(why=why):
                self.serve(crt, key, ssl)
                self.stack.start_bouncer()
                try:
                    rc, out = self.login_through_bouncer()
                finally:
                    self.stack.stop_bouncer()
                if accepted:
                    self.assertEqual((rc, out), (0, "t"))
                else:
                    self.assertNotEqual(rc, 0, out)
                    self.assertNotIn("\nt", "\n" + out)


if __name__ == "__main__":
    if not stack.in_private_namespace():
        print("skipped: run in a network namespace of its own (ctest does)")
        sys.exit(77)
    if not os.access(f"{BUILD}/web", os.X_OK):
        print(f"skipped: no {BUILD}/web")
        sys.exit(77)
    unittest.main(verbosity=2)
