"""What a reader gets through the nginx sidecar (and the balancer) that the server on
127.0.0.1:8080 does not send: the public face of failures and the browser's containment of
the article bodies, which are trusted markup. The deployed stack of stack.py, in a network
namespace of its own:

- a 500 from the server (PgBouncer down, a wrong password, a statement refused) keeps its
  status through the sidecar but carries the site's error page, naming no host, port, role
  or database message, while the server itself still says all of it; the sidecar's own 502
  (server down) and the balancer's (no front end answers) look the same;
- every reply carries the security headers once (Content-Security-Policy, nosniff,
  Referrer-Policy, Permissions-Policy), the error pages and the cached ones too;
- in headless chromium, an article body's <script>, onerror= handler and javascript: link
  run directly against the server (so the fixture is live) and not at all through the
  sidecar; the site's own pages raise no policy violation, look the same pixel for pixel with
  and without the headers, and axe finds no serious or critical violation through it;
- deploy/error-pages matches what its make-pages script writes.

Run as root in a network namespace of its own (tests/deploy/CMakeLists.txt does)."""

import base64
import filecmp
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "../e2e"))
import stack  # noqa: E402

SRC = os.environ.get("WEB_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "../..")))
BUILD = os.environ.get("WEB_BUILD_DIR", os.path.join(SRC, "build"))
AXE = os.path.join(BUILD, "axe/node_modules/axe-core/axe.min.js")
SIDECAR = f"http://127.0.0.1:{stack.NGINX_PORT}"
DIRECT = f"http://127.0.0.1:{stack.WEB_PORT}"

# What a reader must never see in an error reply: the database's address, the role and
# database names, the client's and the server's message prefixes.
INTERNALS = ("127.0.0.1", "5432", "5433", "trelovanik", "pgbouncer", "sql:", "ERROR:", "FATAL",
             "DETAIL", "HINT", "SQLSTATE", "permission denied", "password")
SECURITY_HEADERS = ("Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy",
                    "Permissions-Policy")

# An article body that tries three ways to run script; each leaves its name in window.__ran.
HOSTILE = ("<p>Tijelo s oznakama.</p>"
           "<script>window.__ran = (window.__ran || []).concat('script'); document.title = 'x'</script>"
           "<img src=\"/nema-slike.png\" alt=\"\" onerror=\"window.__ran = (window.__ran || []).concat('onerror')\">"
           "<a id=\"js\" href=\"javascript:window.__ran = (window.__ran || []).concat('javascript'); void 0\">veza</a>")


def fetch(port, path, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, path, headers={"Host": "vijesti.example.org", "Accept-Encoding": "identity"})
        r = c.getresponse()
        return r.status, r.headers, r.read()
    finally:
        c.close()


def page_file(status):
    with open(f"{SRC}/deploy/error-pages/{status}.html", "rb") as f:
        return f.read()


class Stacked(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = stack.Stack(SRC, BUILD)
        try:
            cls.stack.up()
            with open(f"{SRC}/scripts/demo/articles.sql") as f:
                cls.stack.psql(f.read())  # as the superuser, as scripts/demo-load writes
            cls.stack.add_article(900, "Tijelo s oznakama", HOSTILE, "oznake")
        except BaseException:
            cls.stack.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.down()


class PublicErrors(Stacked):
    def assert_public_page(self, status, path, headers, body, why):
        self.assertEqual(body, page_file(status), why)
        self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8", why)
        for word in INTERNALS:
            self.assertNotIn(word.encode(), body, why)
        for name in SECURITY_HEADERS:
            self.assertEqual(len(headers.get_all(name) or []), 1, f"{why}: {name}")
        # A 503 (the database out of reach) says when to come back; nothing else does.
        self.assertEqual(headers.get("Retry-After"), "5" if status == 503 else None, why)

    def test_a_500_keeps_its_status_and_shows_no_internals(self):
        st = self.stack
        wrong = f"{st.dir}/wrong-password"
        with open(wrong, "w") as f:
            f.write("not-the-password\n")
        # (why, break it, what the server itself says, mend it, the statuses readers may get):
        # the server answers 500 with its text for each; the database out of reach carries a
        # Retry-After, which the sidecar shows as a 503, a statement refused is a 500 for
        # readers too. PgBouncer refuses a login with its connection-error SQLSTATE 08P01, as
        # it ends its timeouts: a 503, unless the client library knows it for a refused login
        # (a 500).
        cases = [
            ("PgBouncer down", st.stop_bouncer, "127.0.0.1", st.start_bouncer, {503}),
            ("statement refused", lambda: st.psql("revoke select on articles from trelovanik"),
             "permission denied", lambda: st.psql("grant select on articles to trelovanik"),
             {500}),
            ("wrong password",
             lambda: (st._stop("web"), st.start_web({"DB_PASSWORD_FILE": wrong})),
             'authentication failed',
             lambda: (st._stop("web"), st.start_web()), {500, 503}),
        ]
        for why, break_it, internal, mend, wants in cases:
            with self.subTest(why=why):
                break_it()
                try:
                    for path in ("/", "/900/oznake"):
                        direct, direct_headers, text = fetch(stack.WEB_PORT, path)
                        self.assertEqual(direct, 500, f"{why} {path}: {text!r}")
                        self.assertIn(internal.encode(), text, f"{why}: the server's own text")
                        retry = direct_headers.get("Retry-After")
                        self.assertIn(retry, ("2", None), f"{why} {path}")
                        status, headers, body = fetch(stack.NGINX_PORT, path)
                        self.assertIn(status, wants, f"{why} {path}")
                        self.assertEqual(status, 503 if retry else 500, f"{why} {path}")
                        self.assert_public_page(status, path, headers, body, f"{why} {path}")
                finally:
                    mend()
                self.assertEqual(fetch(stack.NGINX_PORT, "/")[0], 200, f"mended after {why}")

    def test_the_sidecars_and_the_balancers_own_failures(self):
        st = self.stack
        # No front end answers: the balancer's own 502.
        st.start_balancer(81, ["127.0.0.3:80", "127.0.0.4:80"])
        try:
            status, headers, body = fetch(81, "/")
            self.assertEqual(status, 502)
            self.assertEqual(body, page_file(502))
            self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8")
            self.assertIsNotNone(headers.get("Content-Security-Policy"))
        finally:
            st._stop("balancer")
        # The server down: the sidecar's own 502.
        st._stop("web")
        try:
            status, headers, body = fetch(stack.NGINX_PORT, "/")
            self.assertEqual(status, 502)
            self.assert_public_page(502, "/", headers, body, "server down")
        finally:
            st.start_web()

    def test_security_headers_on_every_kind_of_reply(self):
        # A page, a cached one (twice: the second from the cache), the server's plain 404 and
        # its redirect: each header exactly once, and the policy allows no script.
        for path, status in (("/", 200), ("/feed.atom", 200), ("/feed.atom", 200),
                             ("/nema/takve/stranice", 404), ("/900/../900/oznake", 301)):
            with self.subTest(path=path):
                got, headers, _ = fetch(stack.NGINX_PORT, path)
                self.assertEqual(got, status)
                for name in SECURITY_HEADERS:
                    self.assertEqual(len(headers.get_all(name) or []), 1, name)
                csp = headers["Content-Security-Policy"]
                self.assertIn("script-src 'none'", csp)
                self.assertIn("frame-ancestors 'none'", csp)
                self.assertIn("form-action 'none'", csp)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    def test_error_pages_match_their_script(self):
        out = tempfile.mkdtemp()
        try:
            shutil.copy(f"{SRC}/deploy/error-pages/make-pages", out)
            subprocess.run([f"{out}/make-pages"], check=True)
            names = sorted(n for n in os.listdir(f"{SRC}/deploy/error-pages") if n != "make-pages")
            self.assertEqual(names, sorted(n for n in os.listdir(out) if n != "make-pages"))
            match, mismatch, errors = filecmp.cmpfiles(f"{SRC}/deploy/error-pages", out, names, shallow=False)
            self.assertEqual((mismatch, errors), ([], []), "run deploy/error-pages/make-pages")
            for name in names:
                if name.endswith(".http"):  # HAProxy's errorfile: a whole reply, its length right
                    with open(f"{out}/{name}", "rb") as f:
                        head, _, body = f.read().partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 " + name[:3].encode() + b" "), name)
                    self.assertIn(b"\r\nContent-Length: %d\r\n" % len(body), head + b"\r\n", name)
                    self.assertEqual(body, page_file(name[:3]), name)
        finally:
            shutil.rmtree(out)


@unittest.skipUnless(shutil.which("chromium"), "no chromium")
class BrowserContainment(Stacked):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import cdp
        cls.browser = cdp.Browser()
        # Before any page script: every policy violation the page raises is kept.
        cls.browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.__violations = [];
            document.addEventListener('securitypolicyviolation',
                e => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));"""})

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        super().tearDownClass()

    def shot(self):
        data = self.browser.call("Page.captureScreenshot",
                                 {"format": "png", "captureBeyondViewport": True})["data"]
        return base64.b64decode(data)

    def test_script_in_a_body_runs_directly_and_not_through_the_sidecar(self):
        b = self.browser
        b.viewport(1280, 900)
        for base, ran in ((DIRECT, ["script", "onerror", "javascript"]), (SIDECAR, None)):
            with self.subTest(base=base):
                b.navigate(base + "/900/oznake")
                b.eval("document.getElementById('js').click(); new Promise(r => setTimeout(r, 300))")
                got = b.eval("window.__ran")
                self.assertEqual(sorted(got) if got else got, sorted(ran) if ran else ran)
                self.assertEqual(b.eval("document.title"),
                                 "x" if ran else "Tijelo s oznakama · Trelovanik")
        self.assertTrue(any(v.startswith("script-src") for v in b.eval("window.__violations")))

    def test_own_pages_render_the_same_and_break_no_rule(self):
        b = self.browser
        ident = self.stack.psql("select id from articles where slug = 'mladi-sahisti-prvaci'").strip()
        day = self.stack.psql("select to_char(now() - interval '2 days', 'YYYY-MM-DD')").strip()
        for width, height, mobile in ((1280, 900, False), (390, 844, True)):
            b.viewport(width, height, mobile=mobile)
            for path in ("/", f"/{ident}/mladi-sahisti-prvaci", f"/dan/{day}"):
                with self.subTest(path=path, width=width):
                    for attempt in range(3):  # an age label may turn a minute between the two
                        b.navigate(DIRECT + path)
                        plain = self.shot()
                        b.navigate(SIDECAR + path)
                        self.assertEqual(b.eval("window.__violations"), [])
                        self.assertEqual(b.eval("document.styleSheets.length"), 1)
                        # The JSON-LD is data and still reads as such.
                        self.assertEqual(b.eval("[...document.querySelectorAll('script[type=\"application/ld+json\"]')]"
                                                ".map(s => JSON.parse(s.textContent)['@type'])"),
                                         ["NewsArticle"] if "mladi" in path else [])
                        if self.shot() == plain:
                            break
                    else:
                        self.fail(f"{path} looks different through the sidecar")

    @unittest.skipUnless(os.path.exists(AXE), "axe-core not installed (scripts/axe-install build/axe)")
    def test_axe_through_the_sidecar(self):
        with open(AXE) as f:
            axe = f.read()
        b = self.browser
        ident = self.stack.psql("select id from articles where slug = 'mladi-sahisti-prvaci'").strip()
        day = self.stack.psql("select to_char(now() - interval '2 days', 'YYYY-MM-DD')").strip()
        pages = [None, "/", f"/{ident}/mladi-sahisti-prvaci", f"/dan/{day}"]
        for scheme in ("light", "dark"):
            b.call("Emulation.setEmulatedMedia",
                   {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
            for path in pages:
                with self.subTest(path=path or "503 page", scheme=scheme):
                    if path is None:
                        self.stack.stop_bouncer()
                        try:
                            b.navigate(SIDECAR + "/")
                            # PgBouncer gone: the database out of reach, the 503 page.
                            self.assertEqual(b.eval("document.querySelector('h1').textContent"),
                                             "Usluga je privremeno nedostupna")
                        finally:
                            self.stack.start_bouncer()
                    else:
                        b.navigate(SIDECAR + path)
                    b.eval(axe + "\n;true")
                    found = b.eval("""axe.run(document, {resultTypes: ['violations']}).then(r =>
                        r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
                         .map(v => v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', ')))""")
                    self.assertEqual(found, [])
        b.call("Emulation.setEmulatedMedia", {"features": []})


if __name__ == "__main__":
    if not stack.in_private_namespace():
        print("skipped: run in a network namespace of its own (ctest does)")
        sys.exit(77)
    if not os.access(f"{BUILD}/web", os.X_OK):
        print(f"skipped: no {BUILD}/web")
        sys.exit(77)
    unittest.main(verbosity=2)
