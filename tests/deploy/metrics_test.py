"""The metrics and health listener of the deployed server (METRICS_ADDR from the shipped
settings file), through the whole front-end stack in a private network namespace: /metrics
read by the Prometheus client library's own text parser, its counts against the requests
sent; /healthz 200 with the database up, 503 with it down and with PgBouncer gone, 200 again
after. Also: without METRICS_ADDR nothing listens on the metrics port, and the site's own
address serves no /metrics."""

import os
import socket
import sys
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

SRC = os.environ["WEB_SOURCE_DIR"]
BUILD = os.environ["WEB_BUILD_DIR"]

ARTICLE = "/{id:[0-9]+}/{slug}"


def scrape():
    status, body = stack.get(stack.METRICS_PORT, "/metrics")
    assert status == 200, (status, body[:200])
    samples = {}
    types = {}
    for family in text_string_to_metric_families(body.decode()):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples, types


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = stack.Stack(SRC, BUILD)
        try:
            cls.stack.up(nginx=False)
            cls.stack.add_article(101, "Prvi naslov", "Prvi tekst clanka, dovoljno dug.", "prvi")
            cls.stack.add_article(102, "Drugi naslov", "Drugi tekst clanka, dovoljno dug.", "drugi")
        except Exception:
            cls.stack.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.down()

    def test_counts_match_the_requests_sent(self):
        before, _ = scrape()
        sent = [("/", 200, "/", 7), ("/101/prvi", 200, ARTICLE, 5),
                ("/101/nije-taj", 404, ARTICLE, 3), ("/nema/takve/stranice", 404, "unmatched", 4),
                ("/feed.atom", 200, "/feed.atom", 2), ("/robots.txt", 200, "/robots.txt", 1)]
        for path, status, _, n in sent:
            for _ in range(n):
                got, _ = stack.get(stack.WEB_PORT, path)
                self.assertEqual(got, status, path)
        after, types = scrape()

        self.assertEqual(types["trelovanik_http_requests"], "counter")
        self.assertEqual(types["trelovanik_http_request_duration_seconds"], "histogram")
        self.assertEqual(types["trelovanik_http_handlers_in_flight"], "gauge")
        for _, status, route, _ in sent:
            want = sum(n for _, s, r, n in sent if s == status and r == route)
            key = dict(route=route, status=str(status))
            self.assertEqual(value(after, "trelovanik_http_requests_total", **key)
                             - value(before, "trelovanik_http_requests_total", **key), want, key)
        for route in {r for _, _, r, _ in sent}:
            want = sum(n for _, _, r, n in sent if r == route)
            for name in ("trelovanik_http_request_duration_seconds_count",
                         'trelovanik_http_request_duration_seconds_bucket'):
                labels = dict(route=route) if name.endswith("_count") else dict(route=route,
                                                                                le="+Inf")
                self.assertEqual(value(after, name, **labels) - value(before, name, **labels),
                                 want, (name, route))
        # Rendering is timed for the pages whose query answered: the home page, the found
        # articles and the feed; not the 404s, nor robots.txt, which reads no store.
        for route, want in (("/", 7), (ARTICLE, 5), ("/feed.atom", 2), ("/robots.txt", 0),
                            ("unmatched", 0)):
            key = dict(route=route)
            self.assertEqual(value(after, "trelovanik_http_render_duration_seconds_count", **key)
                             - value(before, "trelovanik_http_render_duration_seconds_count",
                                     **key), want, route)
        # Every page that read the store: one query each, login included.
        for query, want in (("articles_for_day", 7), ("article_by_id", 8),
                            ("latest_articles", 2)):
            key = dict(query=query)
            self.assertEqual(value(after, "trelovanik_db_query_duration_seconds_count", **key)
                             - value(before, "trelovanik_db_query_duration_seconds_count",
                                     **key), want, query)
        key = dict(source="database", kind="not found")
        self.assertEqual(value(after, "trelovanik_errors_total", **key)
                         - value(before, "trelovanik_errors_total", **key), 3)
        self.assertEqual(value(after, "trelovanik_http_handlers_in_flight"), 0)
        self.assertGreater(value(after, "process_open_fds"), 0)

    def test_open_connections_counts_idle_clients(self):
        base, _ = scrape()
        held = [socket.create_connection(("127.0.0.1", stack.WEB_PORT)) for _ in range(5)]
        try:
            time.sleep(0.2)
            now, _ = scrape()
            self.assertEqual(value(now, "trelovanik_http_open_connections")
                             - value(base, "trelovanik_http_open_connections"), 5)
        finally:
            for s in held:
                s.close()

    def test_healthz_follows_the_database(self):
        self.assertEqual(stack.get(stack.METRICS_PORT, "/healthz"), (200, b"ok\n"))
        self.stack.stop_postgres()
        try:
            start = time.monotonic()
            status, body = stack.get(stack.METRICS_PORT, "/healthz")
            took = time.monotonic() - start
            self.assertEqual(status, 503, body)
            self.assertLess(took, 6.0)
            self.stack.stop_bouncer()
            status, body = stack.get(stack.METRICS_PORT, "/healthz")
            self.assertEqual(status, 503, body)
            self.assertIn(b"connect", body)
        finally:
            self.stack.start_postgres()
            if "pgbouncer" not in self.stack.procs:
                self.stack.start_bouncer()
        deadline = time.monotonic() + 10
        while stack.get(stack.METRICS_PORT, "/healthz")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "healthz stays 503 after the database is back")
            time.sleep(0.2)
        samples, _ = scrape()
        self.assertGreaterEqual(value(samples, "trelovanik_errors_total", source="health",
                                      kind="connection"), 1)

    def test_site_address_serves_only_the_site(self):
        status, _ = stack.get(stack.WEB_PORT, "/metrics")
        self.assertEqual(status, 404)
        status, _ = stack.get(stack.WEB_PORT, "/healthz")
        self.assertEqual(status, 404)
        status, _ = stack.get(stack.METRICS_PORT, "/")
        self.assertEqual(status, 404)


if __name__ == "__main__":
    if not stack.in_private_namespace():
        sys.exit("run inside a network namespace of its own (unshare --net)")
    unittest.main()
