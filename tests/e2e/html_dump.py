#!/usr/bin/env python3
"""Parses a page with Python's HTML parser (html.parser) and prints what a crawler or a link
preview takes from it, one JSON value per line (UTF-8, no ASCII escapes):
  title  the document's title text
  meta   [name or property, content]
  link   [rel, href]
  ld     the object of each <script type="application/ld+json">, parsed as JSON, keys sorted
  time   [the article address before it (a link ending in /ID/SLUG) or null, datetime, text,
         milliseconds since 1970]
A JSON-LD body that is not JSON prints "ld-error", a datetime that is not ISO 8601 "time-error";
both end with exit status 1."""
import datetime
import html.parser
import json
import re
import sys


def dump(kind, value):
    print(kind + "\t" + json.dumps(value, ensure_ascii=False, sort_keys=True))


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.failed = False
        self.article = None
        self.text_of = None  # "title", "ld" or "time" while inside one
        self.text = ""
        self.time = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "meta" and "content" in a:
            dump("meta", [a.get("property") or a.get("name"), a["content"]])
        elif tag == "link":
            dump("link", [a.get("rel"), a.get("href")])
        elif tag == "a" and re.match(r"^(/[^/]+)*?/\d+/[^/]*$", a.get("href") or ""):
            self.article = a["href"]
        elif tag == "title" or (tag == "script" and a.get("type") == "application/ld+json"):
            self.text_of, self.text = ("title" if tag == "title" else "ld"), ""
        elif tag == "time":
            self.text_of, self.text, self.time = "time", "", a.get("datetime")

    def handle_data(self, data):
        if self.text_of:
            self.text += data

    def handle_endtag(self, tag):
        if self.text_of == "title" and tag == "title":
            dump("title", self.text)
        elif self.text_of == "ld" and tag == "script":
            try:
                dump("ld", json.loads(self.text))
            except ValueError as e:
                dump("ld-error", [str(e), self.text])
                self.failed = True
        elif self.text_of == "time" and tag == "time":
            try:
                at = datetime.datetime.fromisoformat(self.time)
                if at.tzinfo is None:
                    raise ValueError("no offset")
                dump("time", [self.article, self.time, self.text, round(at.timestamp() * 1000)])
            except (TypeError, ValueError) as e:
                dump("time-error", [str(e), self.time])
                self.failed = True
        else:
            return
        self.text_of = None


def main(path):
    sys.stdout.reconfigure(encoding="utf-8")
    page = Page()
    with open(path, encoding="utf-8") as f:
        page.feed(f.read())
    page.close()
    return 1 if page.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
