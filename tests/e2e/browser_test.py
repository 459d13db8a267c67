#!/usr/bin/env python3
"""The site in headless chromium: build/web with the site's own templates over the demo
articles (in a scratch schema of the real database). The home page lists today's articles
with their labels, its links open the right article pages, an article page shows its line
breaks, titles with markup stay text, and the pages fit a phone. The day pages go back and
forth between days and list each day's articles; article pages link to their day and carry
their canonical and preview tags; the count and the day links stand above a day's list, and a
skip link leads to the main content. Screenshots of the pages go to $SCREENSHOT_DIR (default:
$WEB_BUILD_DIR/screenshots).

AxeTest runs axe-core, the accessibility engine (installed from the npm registry by
scripts/axe-install into $WEB_BUILD_DIR/axe), inside the home, day, empty day and article pages,
desktop and phone, light and dark: no violation of the "serious" or "critical" level.

Exit status 77 (skipped) when the machine lacks root, chromium, psql or the web binary; under CI
(CI set) that is a failure instead. AxeTest alone is skipped, with one line saying so, when
scripts/axe-install could not reach the registry; when axe-core is merely not installed it fails.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

SOURCE = os.environ.get("WEB_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("WEB_BUILD_DIR", os.path.join(SOURCE, "build"))
SHOTS = os.environ.get("SCREENSHOT_DIR", os.path.join(BUILD, "screenshots"))
SCHEMA = "site_browser_%d" % os.getpid()
AXE_DIR = os.path.join(BUILD, "axe")
AXE = os.path.join(AXE_DIR, "node_modules/axe-core/axe.min.js")
BASE = "http://127.0.0.1:8080"
# An article of today whose title is markup that would run script if it were not escaped.
MARKUP_TITLE = '<b>Masno</b> & <img src=x onerror="window.__xss=1"> <script>window.__xss=2</script>'


# The client variables the site honours; psql must not pick them up from the test's environment.
CLIENT_VARIABLES = ("PGOPTIONS", "PGTZ", "PGAPPNAME", "PGCONNECT_TIMEOUT")


def psql(sql):
    """Runs SQL as the postgres superuser, as the C++ fixtures do (tests/support/psql.h): psql
    starts in "/" and reads the SQL on standard input, so the postgres account needs no right to
    enter the checkout; notices are off, so anything on standard error is a failure."""
    text = 'set search_path to "%s";\n%s' % (SCHEMA, sql)
    env = {k: v for k, v in os.environ.items() if k not in CLIENT_VARIABLES}
    env["PGOPTIONS"] = "-c client_min_messages=warning"
    out = subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-At", "-F", "\t",
                          "-v", "ON_ERROR_STOP=1", "-p", "5432", "-d", "trelovanikweb"],
                         input=text, capture_output=True, text=True, cwd="/", env=env)
    if out.returncode != 0 or out.stderr:
        raise RuntimeError("psql: " + (out.stderr or "exit status %d" % out.returncode))
    return out.stdout


def missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root"
    if not shutil.which("chromium"):
        return "no chromium"
    if not os.access(os.path.join(BUILD, "web"), os.X_OK):
        return "no web binary in " + BUILD
    if not os.path.exists(os.path.join(SOURCE, ".run/db-password")):
        return "no .run/db-password"
    try:
        psql("select 1")
    except (RuntimeError, FileNotFoundError) as e:
        return "PostgreSQL not reachable as superuser: %s" % e
    return None


class Site:
    """build/web in a scratch working directory holding a copy of web/tpl and web/data."""

    def __init__(self, **settings):
        """`settings`: more environment variables for the server (SITE_URL=...)."""
        self.dir = tempfile.mkdtemp(prefix="site-browser-")
        for sub in ("web/tpl", "web/data"):
            shutil.copytree(os.path.join(SOURCE, sub), os.path.join(self.dir, sub))
        env = dict(os.environ, DB_PASSWORD_FILE=os.path.join(SOURCE, ".run/db-password"),
                   PGOPTIONS="-c search_path=%s -c application_name=%s" % (SCHEMA, SCHEMA), **settings)
        self.log = open(os.path.join(self.dir, "web.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(BUILD, "web")], cwd=self.dir, env=env,
                                     stdout=self.log, stderr=self.log)
        for _ in range(200):
            if self.proc.poll() is not None:
                raise RuntimeError("web exited: " + open(os.path.join(self.dir, "web.log")).read())
            try:
                with urllib.request.urlopen(BASE + "/", timeout=2):
                    pass
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("web did not answer on " + BASE)

    def stop(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SiteCase(unittest.TestCase):
    """The demo articles in a scratch schema, the site over them and one headless chromium."""

    @classmethod
    def setUpClass(cls):
        psql('drop schema if exists "{0}" cascade; create schema "{0}" authorization trelovanik;'
             ' set role trelovanik; create table "{0}".articles (id bigserial primary key, title text,'
             ' content text, slug text, original_url text, source_id bigint,'
             ' created_at timestamptz default now());'.format(SCHEMA))
        with open(os.path.join(SOURCE, "scripts/demo/articles.sql")) as f:
            psql(f.read())
        cls.site = Site()
        cls.browser = cdp.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.site.stop()
        psql('drop schema if exists "%s" cascade;' % SCHEMA)

    def add_yesterday(self):
        """Copies of three demo articles (not the markup title of test 2) dated yesterday,
        whatever the hour; the day's name."""
        psql("insert into articles (title, content, slug, original_url, source_id, created_at)"
             " select title, content, slug || '-jucer', original_url, source_id,"
             "        date_trunc('day', now()) - interval '1 day' + (id % 12) * interval '1 hour'"
             " from (select * from articles where slug <> 'oznake' and slug not like '%-jucer'"
             "       order by id desc limit 3) a")
        return psql("select to_char(now() - interval '1 day', 'YYYY-MM-DD')").strip()


class BrowserTest(SiteCase):
    def todays(self):
        """Today's listed articles as the database has them, highest id first."""
        rows = psql("select id, slug, source_id, title from articles"
                    " where created_at >= date_trunc('day', now()) and length(content) > 10"
                    " order by id desc")
        return [dict(zip(("id", "slug", "source", "title"), r.split("\t", 3))) for r in rows.splitlines()]

    def cards(self):
        return self.browser.eval("""[...document.querySelectorAll('main article')].map(a => ({
            title: a.querySelector('h2').textContent,
            href: new URL(a.querySelector('h2 a').href).pathname,
            source: a.querySelector('.source').textContent,
            age: a.querySelector('.age').textContent,
            excerpt: a.querySelector('.excerpt').innerText,
            markup: a.querySelector('h2 a').querySelectorAll('*').length }))""")

    def test_1_screenshots_of_the_demo(self):
        # Before anything is added to the demo set: these pictures document the site.
        os.makedirs(SHOTS, exist_ok=True)
        b = self.browser
        b.viewport(1280, 900)
        b.navigate(BASE + "/")
        b.screenshot(os.path.join(SHOTS, "home.png"))
        # A demo article of several paragraphs.
        ident = psql("select id from articles where slug = 'mladi-sahisti-prvaci'").strip()
        b.navigate("%s/%s/mladi-sahisti-prvaci" % (BASE, ident))
        b.screenshot(os.path.join(SHOTS, "article.png"))
        b.viewport(390, 844, mobile=True)
        b.navigate(BASE + "/")
        b.screenshot(os.path.join(SHOTS, "home-phone.png"))
        for name in ("home.png", "article.png", "home-phone.png"):
            with open(os.path.join(SHOTS, name), "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"\x89PNG\r\n\x1a\n"), name)
            self.assertGreater(len(data), 10000, name)

    def test_2_home_lists_today_with_labels_and_links(self):
        psql("insert into articles (title, content, slug, original_url, source_id) values"
             " ($t$%s$t$, 'Naslov s oznakama ostaje tekst.', 'oznake', 'https://vopa.example/x', 1)"
             % MARKUP_TITLE)
        want = self.todays()
        self.assertGreaterEqual(len(want), 4)
        b = self.browser
        b.viewport(1280, 900)
        b.navigate(BASE + "/")
        self.assertEqual(b.eval("document.title"), "Pocetna · Trelovanik")
        cards = self.cards()
        self.assertEqual([c["href"] for c in cards], ["/%s/%s" % (w["id"], w["slug"]) for w in want])
        for card, row in zip(cards, want):
            self.assertEqual(card["title"], row["title"])
            self.assertEqual(card["markup"], 0, "a title is text, never elements")
            self.assertEqual(card["source"], "vopa" if row["source"] == "1" else "drimaljovac")
            self.assertRegex(card["age"], r"^Prije -?\d+ (minuta|sati)\.$")
            self.assertNotEqual(card["excerpt"].strip(), "")
        self.assertIsNone(b.eval("window.__xss"))
        self.assertEqual(b.eval("document.querySelectorAll('main img, main script').length"), 0)

        # Each link, clicked, opens that article's page.
        for row in want[:4]:
            b.navigate(BASE + "/")
            b.click('main a[href="/%s/%s"]' % (row["id"], row["slug"]))
            page = b.eval("""({path: location.pathname, h1: document.querySelector('main h1').textContent,
                              title: document.title, source: document.querySelector('.source').textContent})""")
            self.assertEqual(page["path"], "/%s/%s" % (row["id"], row["slug"]))
            self.assertEqual(page["h1"], row["title"])
            self.assertEqual(page["title"], row["title"] + " · Trelovanik")
            self.assertEqual(page["source"], "vopa" if row["source"] == "1" else "drimaljovac")
        self.assertIsNone(b.eval("window.__xss"))

    def test_3_article_shows_its_line_breaks(self):
        row = psql("select id, slug, content from articles where slug = 'mladi-sahisti-prvaci'")
        ident, slug, content = row.rstrip("\n").split("\t", 2)
        b = self.browser
        b.viewport(1280, 900)
        b.navigate("%s/%s/%s" % (BASE, ident, slug))
        shown = b.eval("document.querySelector('.content').innerText")
        self.assertEqual([l.strip() for l in shown.split("\n")], [l.strip() for l in content.split("\n")])
        self.assertEqual(b.eval("document.querySelectorAll('.content br').length"), content.count("\n"))
        # The link to the original and the way home.
        self.assertEqual(b.eval("document.querySelector('.original a').href"),
                         psql("select original_url from articles where id = %s" % ident).strip())
        b.click(".back a")
        self.assertEqual(b.eval("location.pathname"), "/")

    def test_6_skip_link_leads_to_the_main_content(self):
        b = self.browser
        b.viewport(1280, 900)
        row = self.todays()[0]
        for path in ("/", "/%s/%s" % (row["id"], row["slug"])):
            b.navigate(BASE + path)
            # The first stop of the keyboard; out of sight until focused, then on screen.
            skip = b.eval("""(() => { const s = document.querySelector('a[href]');
                const hidden = s.getBoundingClientRect().bottom <= 0; s.focus();
                const r = s.getBoundingClientRect();
                return {cls: s.className, href: s.getAttribute('href'), hidden: hidden,
                        shown: r.top >= 0 && r.bottom <= innerHeight && r.width > 0}; })()""")
            self.assertEqual(skip, {"cls": "skip", "href": "#main", "hidden": True, "shown": True}, path)
            b.call("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Enter", "code": "Enter",
                                              "windowsVirtualKeyCode": 13, "text": "\r"})
            b.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Enter", "code": "Enter",
                                              "windowsVirtualKeyCode": 13})
            self.assertEqual(b.eval("location.hash"), "#main", path)
            self.assertEqual(b.eval("document.querySelector(':target').tagName"), "MAIN", path)

    def test_4_pages_fit_a_phone(self):
        b = self.browser
        b.viewport(390, 844, mobile=True)
        for path in ["/"] + ["/%s/%s" % (r["id"], r["slug"]) for r in self.todays()[:2]]:
            b.navigate(BASE + path)
            self.assertLessEqual(b.eval("document.documentElement.scrollWidth"), 390, path)
            self.assertGreaterEqual(b.eval("parseFloat(getComputedStyle(document.body).fontSize)"), 16, path)

    def test_5_day_pages_and_their_links(self):
        # Yesterday gets articles of its own whatever the hour (so that the picture shows the demo).
        self.add_yesterday()
        day = lambda shift: psql("select to_char(now() + interval '%s', 'YYYY-MM-DD')" % shift).strip()
        yesterday, today, before = day("-1 day"), day("0 days"), day("-2 days")
        rows = psql("select id, slug, source_id, title from articles"
                    " where created_at >= date_trunc('day', now()) - interval '1 day'"
                    "   and created_at < date_trunc('day', now()) and length(content) > 10 order by id desc")
        want = [dict(zip(("id", "slug", "source", "title"), r.split("\t", 3))) for r in rows.splitlines()]
        self.assertGreaterEqual(len(want), 3)
        b = self.browser
        b.viewport(1280, 900)
        b.navigate(BASE + "/")
        self.assertEqual(b.eval("document.querySelector('nav.days a[rel=next]')"), None, "no day after today")
        b.click("nav.days a[rel=prev]")
        self.assertEqual(b.eval("location.pathname"), "/dan/" + yesterday)
        os.makedirs(SHOTS, exist_ok=True)
        b.screenshot(os.path.join(SHOTS, "day.png"))
        cards = self.cards()
        self.assertEqual([c["href"] for c in cards], ["/%s/%s" % (w["id"], w["slug"]) for w in want])
        for card, row in zip(cards, want):
            self.assertEqual(card["title"], row["title"])
            self.assertEqual(card["source"], "vopa" if row["source"] == "1" else "drimaljovac")
            self.assertRegex(card["age"], r"^Prije -?\d+ (minuta|sati)\.$|^\d\d\.\d\d\.\d{4}\. \d\d:\d\d:\d\d$")
        self.assertEqual(b.eval("document.querySelector('main h1').textContent"),
                         "Vijesti %s.%s.%s." % (yesterday[8:], yesterday[5:7], yesterday[:4]))
        self.assertEqual(b.eval("new URL(document.querySelector('nav.days a[rel=prev]').href).pathname"),
                         "/dan/" + before)
        # Above the list: how many there are and the way to the other days, before the first card.
        top = b.eval("""(() => { const n = document.querySelector('nav.days.top');
            return {text: n.innerText, links: [...n.querySelectorAll('a')].map(a => a.rel),
                    above: n.getBoundingClientRect().bottom <= document.querySelector('main article')
                           .getBoundingClientRect().top}; })()""")
        self.assertIn("Broj vijesti: %d" % len(want), top["text"])
        self.assertEqual(top["links"], ["prev", "next"])
        self.assertTrue(top["above"])
        self.assertTrue(b.eval("new URL(document.querySelector('link[rel=alternate][type=\"application/atom+xml\"]')"
                               ".href).pathname === '/feed.atom'"))
        # Forward again to today, where the way stops.
        b.click("nav.days a[rel=next]")
        self.assertEqual(b.eval("location.pathname"), "/dan/" + today)
        self.assertEqual(b.eval("document.querySelector('nav.days a[rel=next]')"), None)

        # An article of yesterday links to its day, and names itself for link previews.
        b.navigate("%s/dan/%s" % (BASE, yesterday))
        b.click('main a[href="/%s/%s"]' % (want[0]["id"], want[0]["slug"]))
        tags = b.eval("""({canonical: document.querySelector('link[rel=canonical]').href,
                           ogTitle: document.querySelector('meta[property="og:title"]').content,
                           ogUrl: document.querySelector('meta[property="og:url"]').content,
                           card: document.querySelector('meta[name="twitter:card"]').content,
                           description: document.querySelector('meta[property="og:description"]').content})""")
        self.assertEqual(tags["canonical"], "%s/%s/%s" % (BASE, want[0]["id"], want[0]["slug"]))
        self.assertEqual(tags["ogUrl"], tags["canonical"])
        self.assertEqual(tags["ogTitle"], want[0]["title"])
        self.assertEqual(tags["card"], "summary_large_image")
        self.assertNotEqual(tags["description"].strip(), "")
        # The link previews' picture and the publisher's logo load at their own addresses as
        # raster images of the sizes the tags and the structured data give.
        images = b.eval("""(async () => {
            const ld = JSON.parse(document.querySelector('script[type="application/ld+json"]').textContent);
            const load = url => new Promise(done => { const i = new Image();
                i.onload = () => done({url, w: i.naturalWidth, h: i.naturalHeight});
                i.onerror = () => done({url, w: 0, h: 0}); i.src = url; });
            return [await load(document.querySelector('meta[property="og:image"]').content),
                    await load(document.querySelector('meta[name="twitter:image"]').content),
                    await load(ld.image[0]), await load(ld.publisher.logo.url)]; })()""")
        self.assertEqual([(i["url"], i["w"], i["h"]) for i in images],
                         [(BASE + "/preview.png", 1200, 630)] * 3 + [(BASE + "/icon.png", 512, 512)])
        b.click("a.day")
        self.assertEqual(b.eval("location.pathname"), "/dan/" + yesterday)

        b.viewport(390, 844, mobile=True)
        b.navigate("%s/dan/%s" % (BASE, yesterday))
        self.assertLessEqual(b.eval("document.documentElement.scrollWidth"), 390)


class AxeTest(SiteCase):
    """axe-core inside each page type, as a reader's browser shows it on a desk and a phone."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(AXE):
            if os.path.exists(os.path.join(AXE_DIR, "unreachable")):
                raise unittest.SkipTest("axe-core not installed: scripts/axe-install could not reach the npm registry")
            raise RuntimeError("axe-core is not installed in %s: run scripts/axe-install %s" % (AXE_DIR, AXE_DIR))
        with open(AXE) as f:
            cls.axe = f.read()
        super().setUpClass()

    def violations(self):
        """The serious and critical violations on the page, each with a few of its nodes."""
        if not self.browser.eval("typeof axe !== 'undefined'"):
            self.browser.eval(self.axe + "\n;true")
        return self.browser.eval("""axe.run(document, {resultTypes: ['violations']}).then(r =>
            r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical').map(v =>
                ({id: v.id, impact: v.impact, help: v.help,
                  nodes: v.nodes.slice(0, 3).map(n => n.target.join(' ') + ': ' + n.failureSummary)})))""")

    def test_no_serious_or_critical_violations(self):
        yesterday = self.add_yesterday()
        row = psql("select id, slug from articles where slug = 'mladi-sahisti-prvaci'").strip().split("\t")
        # An empty day between stored ones (a day before the oldest article does not exist):
        # an article ten days back, the demo set's reaching five at most, leaves day -8 empty.
        psql("insert into articles (title, content, slug, original_url, source_id, created_at)"
             " values ('Stara vijest', 'Vijest od prije deset dana.', 'stara', 'https://vopa.example/s', 1,"
             "         date_trunc('day', now()) - interval '10 days' + interval '9 hours')")
        empty = psql("select to_char(now() - interval '8 days', 'YYYY-MM-DD')").strip()
        pages = ["/", "/dan/" + yesterday, "/dan/" + empty, "/%s/%s" % tuple(row)]
        b = self.browser
        for width, height, mobile in ((1280, 900, False), (390, 844, True)):
            b.viewport(width, height, mobile=mobile)
            for scheme in ("light", "dark"):
                b.call("Emulation.setEmulatedMedia",
                       {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                for path in pages:
                    with self.subTest(path=path, width=width, scheme=scheme):
                        b.navigate(BASE + path)
                        self.assertEqual(b.eval("matchMedia('(prefers-color-scheme: %s)').matches" % scheme), True)
                        self.assertEqual(self.violations(), [])
        b.call("Emulation.setEmulatedMedia", {"features": []})


if __name__ == "__main__":
    why = missing_prerequisite()
    if why:
        # In CI everything is installed by the test command: a missing piece is a failure there.
        print(("failed: " if os.environ.get("CI") else "skipped: ") + why)
        sys.exit(1 if os.environ.get("CI") else 77)
    result = unittest.main(exit=False, verbosity=2).result
    if result.wasSuccessful() and result.testsRun == 0 and result.skipped:
        # Nothing ran, for a reason given: a skip for ctest, never a silent pass.
        print("skipped: " + result.skipped[0][1])
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
