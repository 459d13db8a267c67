#!/usr/bin/env python3
"""Parses an Atom feed or a sitemap with a real XML parser (xml.etree) and prints what a
reader or a crawler would take from it, one JSON value per line:
  feed     {"title", "updated", "id", "links": [[rel, type, href], ...]}
  entry    {"title", "id", "updated", "published", "author", "summary", "content", "links": [...]}
  url      [loc, lastmod or null]
Exit status 1, with the parser's message, when the document is not well-formed."""
import json
import sys
import xml.etree.ElementTree as ET

ATOM = "{http://www.w3.org/2005/Atom}"
SITEMAP = "{http://www.sitemaps.org/schemas/sitemap/0.9}"


def text(node, name):
    child = node.find(ATOM + name)
    return None if child is None else (child.text or "")


def links(node):
    return [[l.get("rel"), l.get("type"), l.get("href")] for l in node.findall(ATOM + "link")]


def main(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        print("not well-formed: %s" % e)
        return 1
    if root.tag == ATOM + "feed":
        print("feed\t" + json.dumps({"title": text(root, "title"), "updated": text(root, "updated"),
                                      "id": text(root, "id"), "links": links(root)}))
        for e in root.findall(ATOM + "entry"):
            author = e.find(ATOM + "author")
            print("entry\t" + json.dumps({
                "title": text(e, "title"), "id": text(e, "id"), "updated": text(e, "updated"),
                "published": text(e, "published"),
                "author": None if author is None else text(author, "name"),
                "summary": text(e, "summary"), "content": text(e, "content"), "links": links(e)}))
    elif root.tag == SITEMAP + "urlset":
        for u in root.findall(SITEMAP + "url"):
            lastmod = u.find(SITEMAP + "lastmod")
            print("url\t" + json.dumps([u.find(SITEMAP + "loc").text,
                                         None if lastmod is None else lastmod.text]))
    else:
        print("unexpected root element %s" % root.tag)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
