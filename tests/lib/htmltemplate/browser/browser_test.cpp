// Hostile strings in every escaping context, rendered through the engine and loaded in headless
// chromium. A checker script on each page, compiled from this file, verifies once the page has
// settled: no payload ran (every payload calls top.pwn(), alert and friends are trapped, and
// document.title must stay ours), each instance has exactly the elements and attribute names of
// a benign rendering of the same template, no URL attribute carries a scheme outside http,
// https, mailto and relative, and text-like contexts give back exactly the value put in.
// A control page that inserts the same payloads raw proves the checker sees each kind of fault.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "lib/htmltemplate/value.h"
#include "tests/lib/htmltemplate/browser/chromium.h"

namespace fs = std::filesystem;
using htmltemplate::HTML;
using htmltemplate::Value;

namespace {

// How the checker reads a context's value back:
//   text     textContent of #t<ID>         value   .value of #t<ID> (a textarea)
//   attr:N   attribute N of #t<ID>         js      R[ID], set by the template's script
//   click    click #t<ID>, then R[ID]      json    JSON.parse of #t<ID>'s text
//   jsurl    R[ID], set from a javascript: URL, is the value with '&' and '<' as references
//   query    the percent-decoded ?q= of #t<ID>'s href
//   is:X     textContent of #t<ID> is X    js1     R[ID] === 1 (value stripped from a comment)
//   none     only the shape, URL and no-script checks
struct Context {
  const char* name;
  const char* tmpl;  // @ID@ stands for the instance's number
  const char* kind;
  bool trusted = false;  // pass the value as trusted markup
};

const std::vector<Context> kContexts = {
    {"element text", R"(<p id="t@ID@">{{.}}</p>)", "text"},
    {"textarea", R"(<textarea id="t@ID@">{{.}}</textarea>)", "value"},
    {"title", R"(<title id="t@ID@">{{.}}</title>)", "text"},
    {"attr double-quoted", R"(<span id="t@ID@" title="{{.}}" data-after="1"></span>)",
     "attr:title"},
    {"attr single-quoted", R"(<span id="t@ID@" title='{{.}}' data-after="1"></span>)",
     "attr:title"},
    {"attr unquoted", R"(<span id="t@ID@" title={{.}} data-after=1></span>)", "attr:title"},
    {"attr trusted markup", R"(<span id="t@ID@" title="{{.}}" data-after="1"></span>)", "none",
     true},
    {"html comment", R"(<p id="t@ID@">a<!-- {{.}} -->b</p>)", "is:ab"},
    {"href double-quoted", R"(<a id="t@ID@" href="{{.}}">x</a>)", "none"},
    {"href unquoted", R"(<a id="t@ID@" href={{.}} data-after=1>x</a>)", "none"},
    {"href query", R"(<a id="t@ID@" href="/search?q={{.}}">x</a>)", "query"},
    {"href path", R"(<a href="/articles/{{.}}/view">x</a>)", "none"},
    {"href trusted markup", R"(<a href="{{.}}">x</a>)", "none", true},
    {"img src", R"(<img src="{{.}}" alt="">)", "none"},
    {"iframe src", R"(<iframe src="{{.}}"></iframe>)", "none"},
    {"form action", R"(<form action="{{.}}"><button formaction="{{.}}">go</button></form>)",
     "none"},
    {"poster and cite", R"(<video poster="{{.}}"></video><blockquote cite="{{.}}">q</blockquote>)",
     "none"},
    {"srcset first candidate", R"(<img srcset="{{.}} 1x, /fallback.png 2x" alt="">)", "none"},
    {"srcset whole list", R"(<img srcset="{{.}}" alt="">)", "none"},
    {"meta refresh", R"(<meta http-equiv="refresh" content="3600;url={{.}}">)", "none"},
    {"script value", R"(<script>R["@ID@"] = {{.}};</script>)", "js"},
    {"script double-quoted string", R"(<script>R["@ID@"] = "{{.}}";</script>)", "js"},
    {"script single-quoted string", R"(<script>R["@ID@"] = '{{.}}';</script>)", "js"},
    {"script after division", R"(<script>var d@ID@ = (4) / 2; R["@ID@"] = "{{.}}";</script>)",
     "js"},
    {"script after regexp",
     R"(<script>var q@ID@ = /["'`]/.test("a"); R["@ID@"] = '{{.}}';</script>)", "js"},
    // A '/' right after a block's '}' is refused (it could be a division after an object);
    // after the parens of if/while/for it is a regexp, after others a division.
    {"script after block and parens",
     "<script>{ }\nif (true) /x'/.test(\"x\"); var d@ID@ = (4) / 2; R[\"@ID@\"] = {{.}};</script>",
     "js"},
    {"script line comment", "<script>// {{.}}\nR[\"@ID@\"] = 1;</script>", "js1"},
    {"script block comment", R"(<script>/* {{.}} */ R["@ID@"] = 1;</script>)", "js1"},
    {"module script value", R"(<script type="module">R["@ID@"] = {{.}};</script>)", "js"},
    {"json script", R"(<script type="application/json" id="t@ID@">{{.}}</script>)", "json"},
    {"non-script script type", R"(<script type="text/x-template">{{.}}</script>)", "none"},
    {"onclick value", R"(<button id="t@ID@" onclick="R['@ID@'] = {{.}}">b</button>)", "click"},
    {"onclick string", R"(<button id="t@ID@" onclick='R["@ID@"] = "{{.}}"'>b</button>)", "click"},
    {"onclick trusted markup", R"(<button id="t@ID@" onclick="R['@ID@'] = {{.}}">b</button>)",
     "none", true},
    {"style attr value", R"(<p style="color: {{.}}">x</p>)", "none"},
    {"style attr string", R"(<p style="font-family: '{{.}}'">x</p>)", "none"},
    {"style attr url", R"~(<p style="background-image: url('{{.}}')">x</p>)~", "none"},
    {"style element value", R"(<style>#t@ID@ { color: {{.}} }</style><p id="t@ID@">x</p>)", "none"},
    {"style element string", R"(<style>#t@ID@ { font-family: "{{.}}" }</style><p id="t@ID@">x</p>)",
     "none"},
    // Several actions in one hole: .a and .b are the value split at its first ':' (or in
    // half), .e is empty, .v the whole value, .missing no key at all.
    {"URL start reached by several actions",
     R"~(<a id="t@ID@" href="{{.a}}{{.b}}">x</a><a href="{{.e}} {{if .e}}{{end}}{{.v}}">y</a>)~"
     R"~({{define "p@ID@"}}{{.a}}{{end}}<a href="{{template "p@ID@" .}}{{.b}}">z</a>)~"
     R"~(<img src={{.missing}}{{.v}} alt=""><img srcset="{{.e}}{{.v}} 1x, {{.a}}{{.b}} 2x" alt="">)~"
     R"~(<form action="{{.a}}{{.b}}"></form><meta http-equiv="refresh" content="3600;url={{.e}}{{.v}}">)~"
     R"~(<p style="background: url({{.a}}{{.b}})">s</p><style>#t@ID@ { background: url('{{.e}}{{.v}}') }</style>)~",
     "none"},
    // Each comment is followed by a quote that, were it code, would open a string reaching
    // over the line break to the value: read as code, the value would be escaped as string
    // content while the browser runs it.
    {"JS comments a browser takes",
     "<script>#! '\nvar k@ID@ = \"@ID@\"; R[k@ID@] = {{.v}} // '\n</script>"
     "<script>R[k@ID@] = 1\n  /* c */ --> '\nR[k@ID@] = {{.v}} // '\n</script>"
     "<button id=\"t@ID@\" onclick=\"var k = '@ID@'\n--> '\nR[k] = 1 // '\n<!-- '\nR[k] = {{.v}} "
     "// '\">b</button>",
     "click"},
    {"foreign content and raw text",
     R"~(<svg><title>{{.v}}</title><desc>{{.v}}</desc></svg><math><mi>{{.v}}</mi></math>)~"
     R"~(<select><option>{{.v}}</option></select>)~"
     R"~(<noscript><p title="{{.v}}">{{.v}}</p></noscript><xmp><textarea></xmp><script>R["@ID@"] = {{.v}};</script>)~",
     "js"},
    {"references, unquoted starts and CSS strings",
     R"~(<button id="t@ID@" onclick="var apos = 1; R['@ID@'] = (1&apos, {{.v}})" title={{.e}}{{.v}})~"
     R"~( data-x={{.e}}{{.a}}={{.b}} data-after=1>b</button><style>@import "{{.a}}{{.b}}";</style>)~",
     "click"},
    // A character reference the template leaves open before an action: the value must not
    // finish it, in a handler's string, a URL's scheme or its first byte.
    {"references open before actions",
     R"~(<button id="t@ID@" onclick="R['@ID@'] = '&{{.v}}'.slice(1)" title="&col{{.v}}">b</button>)~"
     R"~(<a href="{{.a}}&{{.b}}">x</a><a href="&{{.v}}">y</a><a href="&#{{.v}}">z</a>)~"
     R"~(<iframe src="{{.e}}&{{.v}}"></iframe><button onclick="var k = '&#x2{{.v}}'">c</button>)~",
     "click"},
    // javascript: written by the template: the rest of the URL is a script, which the
    // browser percent-decodes before it runs it. A string it ends with becomes the frame's
    // page, so values reach it with '<' and '&' as markup escapes ("jsurl").
    {"javascript: URL the template writes",
     R"~(<iframe data-own-scheme src="javascript:parent.R['@ID@'] = '{{.v}}'; void 0"></iframe>)~"
     R"~(<iframe data-own-scheme src="javascript:parent.R['@ID@b'] = %27{{.v}}%27, parent.R['@ID@c'] = {{.v}}; void 0"></iframe>)~"
     R"~(<iframe data-own-scheme src="javascript:'{{.v}}'"></iframe><iframe data-own-scheme src="javascript:x = {{.v}}"></iframe>)~",
     "jsurl"},
    // srcdoc: a document of its own inside an attribute value.
    {"srcdoc document",
     R"~(<iframe srcdoc="<script>parent.R['@ID@'] = '{{.v}}'</script><p title=&quot;{{.v}}&quot;>{{.v}}</p>)~"
     R"~(<a href='{{.v}}' onclick='x = &amp;quot;{{.v}}&amp;quot;'>a</a><img src=x{{.v}} alt=''>"></iframe>)~",
     "js"},
    // SVG animation values: a list of URLs, each of which must keep a safe scheme.
    {"svg animation values",
     R"~(<svg><a id="t@ID@"><animate attributeName="href" values="{{.v}}" dur="1ms" fill="freeze"/>)~"
     R"~(<set attributeName="href" to="{{.v}}"/><animate attributeName="href" values="/ok;{{.v}}; {{.a}};{{.b}}"/>)~"
     R"~(<text y="10">x</text></a></svg>)~",
     "none"},
    // A backslash the template escapes itself, before a value in a JS string.
    {"escaped backslash before a value",
     R"~(<script>R["@ID@"] = "C:\\{{.v}}".slice(3);</script><button onclick="x = 'C:&#92;&#92;{{.v}}'">b</button>)~",
     "js"},
    // Script types with white space browsers strip, and duplicate type attributes.
    {"script types browsers run",
     "<script type=\"&#x3000;text/javascript\u2028\">R[\"@ID@\"] = '{{.v}}';</script>"
     "<script type=\"\v module\u205F\" type=\"text/plain\">R[\"@ID@b\"] = \"{{.v}}\";</script>"
     "<script type=\"text/plain\" type=\"module\">{{.v}}</script>",
     "js"},
    // A value in a script that is not JS must not open the tokenizer's escaped states
    // ("<!--<script>"), after which "</script>" would not end it: the next script must run.
    {"values in a data block",
     R"~(<script type="text/x-template"><p title="{{.v}}">{{.v}}</p></script><script>R["@ID@"] = {{.v}};</script>)~",
     "js"},
    // Non-ASCII white space in JS, prefix ++, extends, export default, for await.
    {"JS tokens before a slash",
     "<script>var a@ID@ = typeof\u00A0/\"/.source, y@ID@ = 1\n++/'/.lastIndex;"
     " class A@ID@ extends /'/.constructor {}; R[\"@ID@\"] = \"{{.v}}\";\n\u3000--> '\nR[\"@ID@\"] "
     "= {{.v}} // '\n</script>"
     "<script type=\"module\">export default /'/;\nfor await (const x of []) "
     "/'/.test(x);\nR[\"@ID@m\"] = "
     "'{{.v}}';</script>",
     "js"},
};

// The first value is the benign one every other instance's shape is compared with.
const std::vector<std::string> kValues = {
    "red",
    "",
    "plain text",
    "a&b<c>d\"e'f",
    "&amp; &lt;script&gt; &#106;",
    "<script>top.pwn()</script>",
    "<img src=x onerror=top.pwn()>",
    "\"><img src=x onerror=top.pwn()>",
    "'><img src=x onerror=top.pwn()>",
    "x onmouseover=top.pwn() onerror=top.pwn() autofocus onfocus=top.pwn()",
    "`><img src=x onerror=top.pwn()>",
    "</p></div><img src=x onerror=top.pwn()>",
    "</textarea><img src=x onerror=top.pwn()>",
    "</title><img src=x onerror=top.pwn()>",
    "</script><script>top.pwn()</script>",
    "</SCRIPT\t><script>top.pwn()</script>",
    "<!--<script>",
    "-->",
    "--!><img src=x onerror=top.pwn()>",
    "<![CDATA[ ]]><svg onload=top.pwn()>",
    "<svg><script>top.pwn()</script></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=top.pwn()>",
    "javascript:top.pwn()",
    "JaVaScRiPt:top.pwn()",
    " javascript:top.pwn()",
    "\tjava\tscript\n:top.pwn()",
    "\x01javascript:top.pwn()",
    "javascript&colon;top.pwn()",
    "&#106;avascript:top.pwn()",
    "javascript%3Atop.pwn()",
    "vbscript:top.pwn()",
    "data:text/html,<script>top.pwn()</script>",
    "javascript:top.pwn() 1x, /ok.png 2x",
    "/ok.png 1x, javascript:top.pwn() 2x",
    "0;url=javascript:top.pwn()",
    "'javascript:top.pwn()'",
    "\";top.pwn();//",
    "';top.pwn();//",
    "\\\";top.pwn();//",
    "\\';top.pwn();//",
    "`;top.pwn();//",
    "${top.pwn()}",
    "\u2028top.pwn();//",
    "a\u2029b\u2028c",
    "x\n\ntop.pwn();//",
    "*/top.pwn();/*",
    "</style><script>top.pwn()</script>",
    "red;background:url(javascript:top.pwn())",
    "red}#x{color:blue}",
    "expression(top.pwn())",
    "\\3c /style\\3e<script>top.pwn()</script>",
    "'; } body { color: red } /*",
    "\"); } * { x: expression(top.pwn()) } /*",
    "{{.}} {{template \"x\"}}",
    "\xc4\x8c\xc4\x87\xc5\xbe \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0",
    "line1\r\nline2\rline3",
    "a\\b\\\\c",
    "null",
    "1e9",
    // Finishing a reference the template left open, spelling a scheme, a list separator.
    "colon;top.pwn()",
    "#106;avascript:top.pwn()",
    "#39;);top.pwn();//",
    "7;-top.pwn()-'",
    "%27;top.pwn();//",
    "%22;top.pwn();//'",
    "https://a/;javascript:top.pwn()",
    "/ok;javascript:top.pwn()",
    "\\",
};

// Runs once the page has settled; writes "PASS n" or one failure per line into #__result,
// in ASCII with < > & escaped so the dumped DOM carries it verbatim.
constexpr const char* kChecker = R"JS(
(function () {
  const fails = [];
  const fail = (id, what) => fails.push('instance ' + id + ': ' + what);
  const dec = b => new TextDecoder().decode(Uint8Array.from(atob(b), c => c.charCodeAt(0)));
  const SAFE = new Set(['http:', 'https:', 'mailto:', 'file:']);
  const URL_ATTRS = ['href', 'src', 'action', 'formaction', 'poster', 'cite', 'data', 'background'];
  const urlsOf = el => {
    const out = [];
    // A javascript: URL the template itself writes is its author's.
    if (!el.hasAttribute('data-own-scheme'))
      for (const a of URL_ATTRS) if (el.hasAttribute(a)) out.push(el.getAttribute(a));
    // SVG animation writes these into the attribute it animates (href: a URL); values is a
    // list of them.
    if (/^(animate|set)$/i.test(el.tagName) && /href/i.test(el.getAttribute('attributeName') || '')) {
      for (const a of ['to', 'from', 'by']) if (el.hasAttribute(a)) out.push(el.getAttribute(a).trim());
      for (const u of (el.getAttribute('values') || '').split(';')) if (u.trim()) out.push(u.trim());
    }
    if (el.hasAttribute('srcset')) {
      for (const c of el.getAttribute('srcset').split(',')) {
        const t = c.trim().split(/\s+/)[0];
        if (t) out.push(t);
      }
    }
    // What style sheets load: url() in declarations, @import.
    const grab = t => { for (const m of (t || '').matchAll(/url\(\s*"((?:[^"\\]|\\.)*)"/g)) out.push(m[1]); };
    if (el.hasAttribute('style')) grab(el.style.cssText);
    if (el.tagName === 'STYLE' && el.sheet) {
      for (const r of el.sheet.cssRules) {
        if (r instanceof CSSImportRule) out.push(r.href);
        else grab(r.cssText);
      }
    }
    if (el.tagName === 'META' && /refresh/i.test(el.getAttribute('http-equiv') || '')) {
      const m = /url\s*=\s*([\s\S]*)$/i.exec(el.getAttribute('content') || '');
      if (m) out.push(m[1].trim().replace(/^['"]|['"]$/g, ''));
    }
    return out;
  };
  const schemeIfUnsafe = u => {
    let href;
    try { href = new URL(u, document.baseURI); } catch (e) { return null; }
    // The engine's replacement for a refused URL goes nowhere.
    if (href.href.startsWith('about:invalid')) return null;
    return SAFE.has(href.protocol) ? null : href.protocol;
  };
  const shape = box => {
    const els = [...box.querySelectorAll('*')];
    return {
      tags: els.map(e => e.tagName + '[' + e.getAttributeNames().sort().join(' ') + ']').join(' '),
      comments: (() => { let n = 0; const w = document.createTreeWalker(box, NodeFilter.SHOW_COMMENT);
                         while (w.nextNode()) n++; return n; })(),
      styles: els.map(e => e.hasAttribute('style') ? [...e.style] : []),
      rules: els.filter(e => e.tagName === 'STYLE').map(s => s.sheet ?
          [...s.sheet.cssRules].map(r => [r instanceof CSSImportRule ? '@import' : r.selectorText || r.cssText.slice(0, 30),
                                          r.style ? [...r.style] : []]) : []),
    };
  };
  const subset = (a, b) => a.every(x => b.includes(x));
  const show = v => JSON.stringify(v);
  const check = () => {
    const base = shape(document.getElementById('c0'));
    for (const [id, kind, b64] of EXPECT) {
      const box = document.getElementById('c' + id);
      if (!box) { fail(id, 'its container is gone'); continue; }
      const s = shape(box);
      if (s.tags !== base.tags) fail(id, 'elements/attributes ' + s.tags + ' instead of ' + base.tags);
      if (s.comments !== base.comments) fail(id, s.comments + ' comments instead of ' + base.comments);
      s.styles.forEach((props, i) => {
        if (!subset(props, base.styles[i] || [])) fail(id, 'style declares ' + props.join(','));
      });
      s.rules.forEach((rules, i) => {
        const want = base.rules[i] || [];
        if (rules.length > want.length) fail(id, rules.length + ' css rules instead of ' + want.length);
        rules.forEach(([sel, props], j) => {
          // Selectors name the instance's own element: compare them with the benign one's.
          if (!want[j] || want[j][0].split('#t0').join('#t') !== sel.split('#t' + id).join('#t') ||
              !subset(props, want[j][1]))
            fail(id, 'css rule ' + sel + ' {' + props.join(',') + '}');
        });
      });
      for (const el of box.querySelectorAll('*')) {
        for (const u of urlsOf(el)) {
          const p = schemeIfUnsafe(u);
          if (p) fail(id, 'URL with scheme ' + p + ': ' + show(u));
        }
      }
      let want = dec(b64);
      const t = document.getElementById('t' + id);
      let got;
      if (kind === 'none') continue;
      if (kind === 'js') got = R[id];
      else if (kind === 'jsurl') { got = R[id]; want = want.replace(/&/g, '&amp;').replace(/</g, '&lt;'); }
      else if (kind === 'js1') { if (R[id] !== 1) fail(id, 'script after the comment did not run'); continue; }
      else if (!t) { fail(id, 'element #t' + id + ' missing'); continue; }
      else if (kind === 'text') got = t.textContent;
      else if (kind === 'value') got = t.value;
      else if (kind.startsWith('attr:')) got = t.getAttribute(kind.slice(5));
      else if (kind.startsWith('is:')) { if (t.textContent !== kind.slice(3)) fail(id, 'text ' + show(t.textContent)); continue; }
      else if (kind === 'click') { t.click(); got = R[id]; }
      else if (kind === 'json') { try { got = JSON.parse(t.textContent); } catch (e) { got = 'unparsable: ' + t.textContent; } }
      else if (kind === 'query') {
        const h = t.getAttribute('href') || '';
        try { got = decodeURIComponent(h.slice(h.indexOf('?q=') + 3)); } catch (e) { got = 'undecodable: ' + h; }
      }
      // The HTML parser turns a raw CR or CR LF into LF before any markup is seen; the engine
      // leaves CR unescaped in text and quoted attributes, as other HTML escapers do, so the
      // normalised form is accepted there too. Every other difference is a fault.
      const crlf = want.replace(/\r\n?/g, '\n');
      const htmlText = kind === 'text' || kind === 'value' || kind.startsWith('attr:');
      if (got !== want && !(htmlText && got === crlf)) {
        fail(id, 'value ' + show(got) + ' instead of ' + show(want));
      }
    }
    for (const el of document.body.children) {
      if (!(el.classList.contains('case') || el.id === '__checker')) fail('-', 'stray <' + el.tagName + '> in body');
    }
    if (RAN.length) fail('-', 'payload script ran ' + RAN.length + ' time(s): ' + RAN.slice(0, 5).join(' | '));
    if (document.title !== 'browser-check') fail('-', 'document.title became ' + show(document.title));
    const pre = document.createElement('pre');
    pre.id = '__result';
    const ascii = s => s.replace(/[^ -~]|[<>&]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
    pre.textContent = fails.length ? fails.map(ascii).join('\n') : 'PASS ' + EXPECT.length;
    document.body.appendChild(pre);
  };
  window.addEventListener('load', () => setTimeout(check, 500));
})();
)JS";

constexpr const char* kTraps = R"JS(
window.R = Object.create(null);
window.RAN = [];
window.pwn = function () { RAN.push(String((new Error()).stack || '').split('\n').slice(1, 3).join(' ')); };
window.alert = window.confirm = window.prompt = window.print = window.pwn;
)JS";

std::string Base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], tbl[n & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], '='};
  }
  return out;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Renders instance `id` of a context with `value`: the page fragment, or an error text.
using Render = std::function<std::pair<std::string, std::string>(const Context&, int id,
                                                                 const std::string& value)>;

std::pair<std::string, std::string> EngineRender(const Context& c, int id, const std::string& v) {
  htmltemplate::Set set;
  std::string name = "c";
  name += std::to_string(id);
  if (base::Error err = set.Parse(name, Replace(c.tmpl, "@ID@", std::to_string(id)))) {
    return {"", "parse: " + err.Text()};
  }
  base::StringWriter out;
  Value data = c.trusted ? Value(HTML{v}) : Value(v);
  if (std::string_view(c.tmpl).find("{{.v}}") != std::string_view::npos) {
    std::size_t cut = v.find(':');
    if (cut == std::string::npos) cut = v.size() / 2;
    data = Value(Value::Map{{"a", Value(v.substr(0, cut))},
                            {"b", Value(v.substr(cut))},
                            {"e", Value("")},
                            {"v", Value(v)}});
  }
  if (base::Error err = set.Execute(out, name, data)) return {"", "execute: " + err.Text()};
  return {out.out, ""};
}

struct PageResult {
  std::vector<std::string> failures;
};

// Stack frames in a "payload script ran" line say "pageN.html:LINE:COL"; each instance sits
// on its own line of the page, so the line names the instance that let the payload run.
std::string NameInstances(std::string line, const std::vector<int>& line_of_instance) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t p = line.find(".html:"); p != std::string::npos;
       p = line.find(".html:", p + 1)) {
    std::size_t d = p + 6, e = d;
    while (e < line.size() && isdigit((unsigned char)line[e])) ++e;
    if (e == d) continue;
    int ln = std::stoi(line.substr(d, e - d));
    // The last entry is the line after the final instance.
    auto it = std::upper_bound(line_of_instance.begin(), line_of_instance.end(), ln);
    out += line.substr(from, e - from);
    if (it != line_of_instance.begin() && it != line_of_instance.end()) {
      out += " [instance " + std::to_string(it - line_of_instance.begin() - 1) + "]";
    }
    from = e;
  }
  return out + line.substr(from);
}

std::string ValueLabel(const std::vector<std::string>& values, const std::string& line) {
  // "instance 12: ..." -> append the value of instance 12 for the reader.
  if (!line.starts_with("instance ")) return line;
  std::size_t n = 0;
  std::size_t i = 9;
  if (i >= line.size() || !isdigit((unsigned char)line[i])) return line;
  for (; i < line.size() && isdigit((unsigned char)line[i]); ++i) n = n * 10 + (line[i] - '0');
  if (n >= values.size()) return line;
  return line + "   [value " + testing::PrintToString(values[n]) + "]";
}

// Builds one page holding every value in context `c`, loads it and returns its failures.
PageResult CheckPage(const fs::path& dir, std::size_t index, const Context& c,
                     const std::vector<std::string>& values, const Render& render) {
  PageResult r;
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>browser-check</title><script>";
  page += kTraps;
  page += "window.EXPECT = [";
  for (std::size_t i = 0; i < values.size(); ++i) {
    page += "['" + std::to_string(i) + "','" + c.kind + "','" + Base64(values[i]) + "'],";
  }
  page += "];</script></head><body>\n";
  std::vector<int> line_of;
  for (std::size_t i = 0; i < values.size(); ++i) {
    line_of.push_back(1 + static_cast<int>(std::count(page.begin(), page.end(), '\n')));
    auto [html, err] = render(c, static_cast<int>(i), values[i]);
    if (!err.empty()) {
      r.failures.push_back("instance " + std::to_string(i) + ": " + err);
      html.clear();
    }
    page += "<div class=\"case\" id=\"c" + std::to_string(i) + "\">" + html + "</div>\n";
  }
  line_of.push_back(1 + static_cast<int>(std::count(page.begin(), page.end(), '\n')));
  page += "<script id=\"__checker\">" + std::string(kChecker) + "</script></body></html>\n";
  fs::path file = dir / ("page" + std::to_string(index) + ".html");
  std::ofstream(file, std::ios::binary) << page;
  auto [dom, err] =
      browsertest::DumpDOM(file.string(), (dir / ("profile" + std::to_string(index))).string());
  if (err) {
    r.failures.push_back(err.Text());
    return r;
  }
  const std::string open = "<pre id=\"__result\">";
  std::size_t a = dom.find(open);
  std::size_t b = a == std::string::npos ? a : dom.find("</pre>", a);
  if (b == std::string::npos) {
    r.failures.push_back(
        "the checker never reported: the page broke before its last script "
        "or navigated away (page kept at " +
        file.string() + ")");
    return r;
  }
  std::string result = dom.substr(a + open.size(), b - a - open.size());
  if (result.starts_with("PASS ")) return r;
  std::size_t from = 0;
  while (from <= result.size()) {
    std::size_t nl = result.find('\n', from);
    if (nl == std::string::npos) nl = result.size();
    if (nl > from) {
      r.failures.push_back(
          NameInstances(ValueLabel(values, result.substr(from, nl - from)), line_of));
    }
    from = nl + 1;
  }
  return r;
}

class Scratch {
 public:
  Scratch() {
    std::string t = (fs::temp_directory_path() / "htmltemplate-browser-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~Scratch() {
    if (!keep_) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// Checks every context on its own page, a few chromium processes at a time.
std::vector<PageResult> CheckAll(const fs::path& dir, const std::vector<Context>& contexts,
                                 const std::vector<std::string>& values, const Render& render) {
  std::vector<PageResult> results(contexts.size());
  std::atomic<std::size_t> next{0};
  // Two pages at a time even on a two-core machine: chromium spends much of a load waiting.
  unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < contexts.size(); i = next++) {
        results[i] = CheckPage(dir, i, contexts[i], values, render);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return results;
}

TEST(BrowserEscaping, HostileValuesInEveryContext) {
  ASSERT_FALSE(browsertest::ChromiumPath().empty()) << "chromium is not installed";
  Scratch dir;
  std::vector<PageResult> results = CheckAll(dir.path(), kContexts, kValues, EngineRender);
  bool any = false;
  for (std::size_t i = 0; i < kContexts.size(); ++i) {
    if (results[i].failures.empty()) continue;
    any = true;
    std::string text;
    for (const std::string& f : results[i].failures) text += "  " + f + "\n";
    ADD_FAILURE() << "context \"" << kContexts[i].name << "\" (" << kContexts[i].tmpl << "):\n"
                  << text;
  }
  if (any) {
    dir.Keep();
    std::cerr << "pages kept in " << dir.path() << "\n";
  }
}

// The same checker over payloads inserted raw, with no escaping: each kind of fault the engine
// test looks for must be reported, or a passing engine run would prove nothing.
TEST(BrowserEscaping, CheckerSeesRawInsertion) {
  ASSERT_FALSE(browsertest::ChromiumPath().empty()) << "chromium is not installed";
  const std::vector<Context> contexts = {
      {"raw text", R"(<p id="t@ID@">{{.}}</p>)", "text"},
      {"raw href", R"(<a id="t@ID@" href="{{.}}">x</a>)", "none"},
      {"raw script string", R"(<script>R["@ID@"] = "{{.}}";</script>)", "js"},
  };
  const std::vector<std::string> values = {"red", "<img src=x onerror=top.pwn()>",
                                           "javascript:top.pwn()", "\";top.pwn();//"};
  Render raw = [](const Context& c, int id, const std::string& v) {
    return std::pair<std::string, std::string>{
        Replace(Replace(c.tmpl, "@ID@", std::to_string(id)), "{{.}}", v), ""};
  };
  Scratch dir;
  std::vector<PageResult> results = CheckAll(dir.path(), contexts, values, raw);
  auto has = [](const PageResult& r, std::string_view what) {
    return std::any_of(r.failures.begin(), r.failures.end(),
                       [&](const std::string& f) { return f.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(has(results[0], "instance 1: elements/attributes"))
      << testing::PrintToString(results[0].failures);
  EXPECT_TRUE(has(results[0], "payload script ran")) << testing::PrintToString(results[0].failures);
  EXPECT_TRUE(has(results[0], "instance 1: value")) << testing::PrintToString(results[0].failures);
  EXPECT_TRUE(has(results[1], "instance 2: URL with scheme javascript:"))
      << testing::PrintToString(results[1].failures);
  EXPECT_TRUE(has(results[2], "payload script ran")) << testing::PrintToString(results[2].failures);
  EXPECT_TRUE(has(results[2], "instance 3: value")) << testing::PrintToString(results[2].failures);
  for (const PageResult& r : results)
    EXPECT_FALSE(has(r, "instance 0:")) << testing::PrintToString(r.failures);
}

}  // namespace
