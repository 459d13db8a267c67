#!/usr/bin/env python3
"""The site as crawlers and link previews take it: build/web over articles of a scratch schema
of the real database (the set-up of browser_test.py).

CrawlTest follows every same-site link from "/" breadth first, with a bound, and the crawl
ends: each HTML page it reaches is in the sitemap or is a day page with articles, and no day
outside the stored range answers 200. The NewsArticle data of each article page meets what
Google's documentation asks of it. SitePathTest serves under a SITE_URL with a path: every
on-page address of every page type stays under it. NewsSitemapTest reads /sitemap-news.xml
with a real XML parser against the news sitemap's rules over a table of edge rows.

Exit status 77 (skipped) when the machine lacks root, psql or the web binary; under CI that is
a failure instead.
"""
import collections
import datetime
import html.parser
import json
import os
import re
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

BASE = bt.BASE
SITEMAP_NS = "{http://www.sitemaps.org/schemas/sitemap/0.9}"
NEWS_NS = "{http://www.google.com/schemas/sitemap-news/0.9}"
# W3C date and time as the news sitemap takes it: a date, or a time to at least the minute
# with a zone designator.
W3C_DATETIME = re.compile(r"^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2}))?$")
LONG_TITLE = " ".join(["Vrlo dugačak naslov vijesti o svemu što se jučer dogodilo u gradu"] * 5)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def fetch(path_or_url, headers=None):
    """(status, headers, body) of a GET; errors are replies too."""
    url = path_or_url if path_or_url.startswith("http") else BASE + path_or_url
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with OPENER.open(req, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def day(shift):
    return bt.psql("select to_char(now() + interval '%s', 'YYYY-MM-DD')" % shift).strip()


def png_size(data):
    if len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


class Links(html.parser.HTMLParser):
    """Every address a page holds (href, src, and the link-preview tags' content) with the
    element and its rel, the JSON-LD objects, and how many article cards it lists."""

    PREVIEW_TAGS = ("og:url", "og:image", "twitter:image")

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.addresses = []  # (tag, attribute, rel, value)
        self.ld = []
        self.cards = 0
        self._ld = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for attr in ("href", "src"):
            if attr in a:
                self.addresses.append((tag, attr, a.get("rel") or "", a[attr]))
        if tag == "meta" and (a.get("property") or a.get("name")) in self.PREVIEW_TAGS:
            self.addresses.append((tag, "content", a.get("property") or a.get("name"), a["content"]))
        if tag == "article" and "card" in (a.get("class") or "").split():
            self.cards += 1
        if tag == "script" and a.get("type") == "application/ld+json":
            self._ld = ""

    def handle_data(self, data):
        if self._ld is not None:
            self._ld += data

    def handle_endtag(self, tag):
        if tag == "script" and self._ld is not None:
            self.ld.append(json.loads(self._ld))
            self._ld = None


def parse(body):
    p = Links()
    p.feed(body.decode("utf-8"))
    p.close()
    return p


def instant(text):
    """An ISO 8601 instant that carries its offset, else a failure."""
    at = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if at.tzinfo is None:
        raise ValueError("no offset in %r" % text)
    return at


def check_news_article(case, ld, page_url, title):
    """The properties Google's documentation of article structured data names for a
    NewsArticle: none is strictly required; recommended are headline (kept to 110 characters),
    image (absolute URLs of images it can fetch, at least 50,000 pixels, 1200 wide for the
    large previews), datePublished and dateModified (ISO 8601 with the zone, modified not before
    published), and author (each with @type Person or Organization, a name and a url); the
    publisher names the site and its logo. The page's own address is mainEntityOfPage."""
    case.assertEqual(ld.get("@context"), "https://schema.org")
    case.assertEqual(ld.get("@type"), "NewsArticle")
    headline = ld.get("headline")
    case.assertIsInstance(headline, str)
    case.assertTrue(0 < len(headline) <= 110, headline)
    if len(title) <= 110:
        case.assertEqual(headline, title)
    else:
        # Shortened at a word boundary: a prefix of whole words of the title, and an ellipsis.
        case.assertTrue(headline.endswith("…"), headline)
        kept = headline[:-1]
        case.assertTrue(title.startswith(kept), headline)
        case.assertIn(title[len(kept)], " \t\n", "cut inside a word: %r" % headline)
    images = ld.get("image")
    case.assertIsInstance(images, list)
    case.assertGreaterEqual(len(images), 1)
    for url in images:
        case.assertTrue(url.startswith("https://") or url.startswith("http://"), url)
        status, headers, body = fetch(url)
        case.assertEqual(status, 200, url)
        case.assertEqual(headers["Content-Type"], "image/png")
        w, h = png_size(body)
        case.assertGreaterEqual(w * h, 50000)
        case.assertGreaterEqual(w, 1200)
    published, modified = instant(ld["datePublished"]), instant(ld["dateModified"])
    case.assertGreaterEqual(modified, published)
    authors = ld["author"] if isinstance(ld["author"], list) else [ld["author"]]
    for author in authors:
        case.assertIn(author.get("@type"), ("Person", "Organization"))
        case.assertTrue(author.get("name"))
        case.assertTrue(author.get("url", "").startswith("https://"), author)
    publisher = ld["publisher"]
    case.assertEqual(publisher.get("@type"), "Organization")
    case.assertEqual(publisher.get("name"), "Trelovanik")
    logo = publisher.get("logo", {})
    case.assertEqual(logo.get("@type"), "ImageObject")
    status, headers, body = fetch(logo["url"])
    case.assertEqual(status, 200)
    case.assertEqual(png_size(body), (logo["width"], logo["height"]))
    case.assertEqual(ld.get("mainEntityOfPage"), page_url)
    case.assertEqual(ld.get("url"), page_url)


class SchemaCase(unittest.TestCase):
    """A scratch schema with the table, the rows of ROWS, and the site over them."""

    ROWS = ""
    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        bt.psql('drop schema if exists "{0}" cascade; create schema "{0}" authorization trelovanik;'
                ' set role trelovanik; create table "{0}".articles (id bigserial primary key, title text,'
                ' content text, slug text, original_url text, source_id bigint,'
                ' created_at timestamptz default now());'.format(bt.SCHEMA))
        bt.psql(cls.ROWS)
        cls.site = bt.Site(**cls.SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        bt.psql('drop schema if exists "%s" cascade;' % bt.SCHEMA)


# Days with articles: today, -1, -3 and -12; day -5 holds only an article too short to be
# listed; one article is dated two days ahead. Between them lie empty days.
STORED_DAYS = """
insert into articles (title, content, slug, original_url, source_id, created_at) values
  ('Danas prva', 'Današnja vijest, dovoljno duga.', 'danas-1', 'https://vopa.example/d1', 1, now() - interval '1 second'),
  ('Danas druga', 'Još jedna današnja vijest.', 'danas-2', 'https://drimaljovac.example/d2', 2, now() - interval '2 seconds'),
  ('Jučer', 'Jučerašnja vijest, dovoljno duga.', 'jucer', 'https://vopa.example/j', 1,
   date_trunc('day', now()) - interval '12 hours'),
  ('Prije tri dana', 'Vijest od prije tri dana.', 'tri', 'https://vopa.example/t', 1,
   date_trunc('day', now()) - interval '3 days' + interval '10 hours'),
  ('%s', 'Vijest s dugim naslovom, dovoljno duga.', 'dugi', 'https://drimaljovac.example/dugi', 2,
   date_trunc('day', now()) - interval '3 days' + interval '11 hours'),
  ('Kratka', 'kratko', 'kratka', 'https://vopa.example/k', 1,
   date_trunc('day', now()) - interval '5 days' + interval '10 hours'),
  ('Najstarija', 'Najstarija spremljena vijest.', 'najstarija', 'https://vopa.example/n', 1,
   date_trunc('day', now()) - interval '12 days' + interval '8 hours'),
  ('Iz budućnosti', 'Vijest s datumom unaprijed.', 'buducnost', 'https://vopa.example/b', 1,
   date_trunc('day', now()) + interval '2 days' + interval '8 hours');
""" % LONG_TITLE


class CrawlTest(SchemaCase):
    ROWS = STORED_DAYS
    BOUND = 300  # fetches: far more than the stored days and articles give

    def test_crawl_ends_within_the_stored_days(self):
        status, _, body = fetch("/sitemap.xml")
        self.assertEqual(status, 200)
        in_sitemap = {u.find(SITEMAP_NS + "loc").text for u in ET.fromstring(body).findall(SITEMAP_NS + "url")}
        oldest, today = day("-12 days"), day("0 days")

        seen, queue, fetched, pages = {BASE + "/"}, collections.deque([BASE + "/"]), 0, {}
        while queue and fetched < self.BOUND:
            url = queue.popleft()
            status, headers, body = fetch(url)
            fetched += 1
            self.assertIn(status, (200, 301), url)
            if not (headers.get("Content-Type") or "").startswith("text/html"):
                continue
            page = parse(body)
            pages[url] = page
            for _, _, _, value in page.addresses:
                target = urllib.parse.urldefrag(urllib.parse.urljoin(url, value))[0]
                if target.startswith(BASE + "/") and target not in seen:
                    seen.add(target)
                    queue.append(target)
        self.assertFalse(queue, "the crawl did not end within %d fetches" % self.BOUND)

        days = set()
        for url, page in pages.items():
            path = url[len(BASE):]
            m = re.match(r"^/dan/(\d{4}-\d{2}-\d{2})$", path)
            if m:
                days.add(m.group(1))
                self.assertTrue(oldest <= m.group(1) <= today, url)
            self.assertTrue(url in in_sitemap or (m and page.cards > 0),
                            "%s: neither in the sitemap nor a day page with articles" % url)
        # Every stored day was reached, the empty ones between them were not.
        self.assertEqual(days, {day("0 days"), day("-1 day"), day("-3 days"), oldest})
        # The days just outside the stored range do not exist; the empty ones inside do.
        for d, want in ((day("-13 days"), 404), (day("1 day"), 404), (day("2 days"), 404),
                        (day("-5 days"), 200), (day("-2 days"), 200)):
            status, _, body = fetch("/dan/" + d)
            self.assertEqual(status, want, d)
            if want == 200:
                self.assertIn(b'<meta name="robots" content="noindex">', body)

    def test_structured_data_of_article_pages(self):
        rows = bt.psql("select id, slug, title from articles where length(content) > 10 order by id")
        for line in rows.splitlines():
            ident, slug, title = line.split("\t", 2)
            url = "%s/%s/%s" % (BASE, ident, slug)
            with self.subTest(url=url):
                status, _, body = fetch(url)
                self.assertEqual(status, 200)
                page = parse(body)
                self.assertEqual(len(page.ld), 1)
                check_news_article(self, page.ld[0], url, title)


class SitePathTest(SchemaCase):
    """The site mounted under a path: a proxy passes /vijesti/... to the server's /..."""

    ROWS = STORED_DAYS
    SITE = BASE + "/vijesti"
    SETTINGS = {"SITE_URL": SITE}

    def test_every_address_stays_under_the_site(self):
        path = urllib.parse.urlsplit(self.SITE).path
        ident = bt.psql("select id from articles where slug = 'jucer'").strip()
        targets = {"home": "/", "today": "/dan/" + day("0 days"), "day": "/dan/" + day("-1 day"),
                   "empty day": "/dan/" + day("-2 days"), "article": "/%s/jucer" % ident}
        for kind, target in targets.items():
            with self.subTest(page=kind):
                status, _, body = fetch(target)
                self.assertEqual(status, 200)
                page = parse(body)
                self.assertGreater(len(page.addresses), 5)
                for tag, attr, rel, value in page.addresses:
                    if value.startswith("#"):
                        continue  # the skip link's target, on the page itself
                    if tag == "link" and rel == "icon" and value.startswith("data:image/svg+xml,"):
                        continue  # the icon, inline: no address at all
                    if tag == "a" and "nofollow" in rel.split():
                        continue  # the original article on its own site
                    self.assertTrue(value.startswith(self.SITE + "/") or value.startswith(path + "/"),
                                    "%s %s=%r leaves %s" % (tag, attr, value, self.SITE))
        # The feed and the sitemaps name the same addresses.
        for target in ("/feed.atom", "/sitemap.xml", "/sitemap-news.xml"):
            status, _, body = fetch(target)
            self.assertEqual(status, 200)
            for m in re.finditer(rb"(?:<loc>|href=\")([^<\"]+)", body):
                self.assertTrue(m.group(1).decode().startswith(self.SITE + "/")
                                or b"example/" in m.group(1), m.group(1))


# Each row: (title, hours back or None for a content too short to list, in the news sitemap).
NEWS_EDGES = [
    ("Upravo", 0.01, True),
    ("Prije dan", 24, True),
    ("Skoro dva dana", 47.9, True),
    ("Malo više od dva dana", 48.1, False),
    ("Tjedan", 24 * 7, False),
    ("Prekratka", None, False),
    ("Naslov & <oznake> \"navodnici\" ]]>", 1, True),
]


class NewsSitemapTest(SchemaCase):
    ROWS = "".join(
        "insert into articles (title, content, slug, original_url, source_id, created_at) values"
        " ('%s', '%s', 'n%d', 'https://vopa.example/n%d', 1, now() - interval '%s hours');\n"
        % (t.replace("'", "''"), "kratko" if h is None else "Vijest za novinsku kartu.", i, i, h or 2)
        for i, (t, h, _) in enumerate(NEWS_EDGES))

    def news(self):
        """The news sitemap's entries as (title, publication instant), checked against the
        format's rules on the way, and the reply's headers."""
        status, headers, body = fetch("/sitemap-news.xml")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/xml; charset=utf-8")
        self.assertTrue(headers["ETag"])
        self.assertTrue(headers["Last-Modified"])
        self.assertIn(b'xmlns:news="http://www.google.com/schemas/sitemap-news/0.9"', body)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, SITEMAP_NS + "urlset")
        now = datetime.datetime.now(datetime.timezone.utc)
        entries = []
        for u in root.findall(SITEMAP_NS + "url"):
            self.assertEqual([c.tag for c in u], [SITEMAP_NS + "loc", NEWS_NS + "news"])
            self.assertTrue(u.find(SITEMAP_NS + "loc").text.startswith(BASE + "/"))
            news = u.findall(NEWS_NS + "news")
            self.assertEqual(len(news), 1, "one news:news per url")
            pub = news[0].find(NEWS_NS + "publication")
            self.assertEqual(pub.find(NEWS_NS + "name").text, "Trelovanik")
            self.assertEqual(pub.find(NEWS_NS + "language").text, "hr")
            date = news[0].find(NEWS_NS + "publication_date").text
            self.assertRegex(date, W3C_DATETIME)
            at = instant(date)
            self.assertLessEqual(now - at, datetime.timedelta(hours=48), date)
            title = news[0].find(NEWS_NS + "title").text
            self.assertTrue(title)
            entries.append((title, at))
        dates = [at for _, at in entries]
        self.assertEqual(dates, sorted(dates, reverse=True), "newest first")
        return entries, headers

    def test_news_sitemap_rules(self):
        entries, headers = self.news()
        titles = [t for t, _ in entries]
        for title, _, listed in NEWS_EDGES:
            with self.subTest(title=title):
                self.assertEqual(title in titles, listed)
        # Its own validators: the same document again is not sent again.
        self.assertEqual(fetch("/sitemap-news.xml", {"If-None-Match": headers["ETag"]})[0], 304)
        self.assertEqual(fetch("/sitemap-news.xml", {"If-Modified-Since": headers["Last-Modified"]})[0], 304)
        status, _, robots = fetch("/robots.txt")
        self.assertIn(b"Sitemap: " + BASE.encode() + b"/sitemap-news.xml\n", robots)

        # More articles of the last two days than it may hold: the newest 1,000, so the
        # oldest edge row inside the window drops out.
        bt.psql("insert into articles (title, content, slug, original_url, source_id, created_at)"
                " select 'Masovna ' || i, 'Vijest za novinsku kartu.', 'm' || i, 'https://vopa.example/m', 2,"
                " now() - interval '30 hours' - i * interval '1 second' from generate_series(1, 1100) i")
        entries, again = self.news()
        self.assertEqual(len(entries), 1000, "at most 1,000 articles")
        self.assertNotEqual(again["ETag"], headers["ETag"])
        titles = [t for t, _ in entries]
        self.assertIn("Upravo", titles)
        self.assertIn("Masovna 1", titles)
        self.assertNotIn("Skoro dva dana", titles)
        self.assertNotIn("Masovna 1100", titles)


class FeedBoundTest(SchemaCase):
    """50 articles of 20 MB each: the feed stays under 1 MiB, every entry with its summary
    and link, none with the text."""

    ROWS = ("insert into articles (title, content, slug, original_url, source_id, created_at)"
            " select 'Golema ' || i, 'Prvi red goleme vijesti.' || chr(10) || repeat('x', 20 * 1024 * 1024),"
            " 'golema-' || i, 'https://vopa.example/g' || i, 1,"
            " date_trunc('day', now()) - interval '3 days' - i * interval '1 minute'"
            " from generate_series(1, 50) i;")

    def test_feed_under_a_mebibyte(self):
        status, headers, body = fetch("/feed.atom")
        self.assertEqual(status, 200)
        self.assertLess(len(body), 1 << 20)
        root = ET.fromstring(body)
        atom = "{http://www.w3.org/2005/Atom}"
        entries = root.findall(atom + "entry")
        self.assertEqual(len(entries), 50)
        for e in entries:
            self.assertEqual(e.find(atom + "summary").text, "Prvi red goleme vijesti.")
            self.assertIsNone(e.find(atom + "content"))
            self.assertTrue(any(l.get("rel") == "alternate" and l.get("href").startswith(BASE + "/")
                                for l in e.findall(atom + "link")))


if __name__ == "__main__":
    why = bt.missing_prerequisite()
    if why and why != "no chromium":
        print(("failed: " if os.environ.get("CI") else "skipped: ") + why)
        sys.exit(1 if os.environ.get("CI") else 77)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
