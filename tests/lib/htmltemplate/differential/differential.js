// Differential test of the template escaper's reading of HTML and JS against real tokenizers:
// parse5 (the HTML standard's tokenizer and tree builder) and acorn (an ECMAScript parser).
//
//   node differential.js --probe BUILD/htmltemplate_probe --modules DIR/node_modules
//                        [--fallback DIR2/node_modules] [--cases N] [--seed S] [--only html|js]
//
// html: template texts are generated from a grammar of pieces (tags, attributes with every
// quoting, comments and bogus comments, doctypes, raw-text and RCDATA elements, foreign
// content, srcdoc, noscript). The context the engine reaches at each text's end, where an
// action would stand, must be one parse5 can be in there (the tokenizer state, and whether
// the current node is foreign), unless the engine refuses the text.
// js: scripts are generated around a '/' (what comes before it decides its reading, what
// follows makes the program valid either way). Where the engine says a regexp or a division
// starts there, acorn's token at that offset must agree; "unknown" and refusals pass.
//
// Exit status: 0 all agree; 1 disagreements (each printed, ready for a table row); 77 when
// the npm packages are missing (the registry could not be reached); 2 on misuse.
'use strict';

const path = require('path');
const fs = require('fs');
const { spawnSync } = require('child_process');

function arg(name, dflt) {
  const k = process.argv.indexOf('--' + name);
  return k >= 0 && k + 1 < process.argv.length ? process.argv[k + 1] : dflt;
}
const probe = arg('probe');
// The tree's own packages, else those of the checkout's release tree (sanitizer trees).
const modules = [arg('modules', ''), arg('fallback', '')]
  .filter((m) => m)
  .map((m) => path.resolve(m))
  .find((m) => fs.existsSync(path.join(m, 'parse5'))) || path.resolve(arg('modules', ''));
const cases = Number(arg('cases', '3000'));
let seed = Number(arg('seed', '20270103'));
const only = arg('only', '');
if (!probe || !arg('modules')) {
  console.error('usage: node differential.js --probe PROBE --modules NODE_MODULES [--cases N]');
  process.exit(2);
}
if (!fs.existsSync(path.join(modules, 'parse5')) || !fs.existsSync(path.join(modules, 'acorn'))) {
  const why = fs.existsSync(path.join(modules, '..', 'unreachable'))
    ? 'the npm registry could not be reached'
    : 'scripts/npm-tools has not installed them';
  console.log(`SKIP: parse5 and acorn are not in ${modules} (${why})`);
  process.exit(77);
}
const { Parser } = require(path.join(modules, 'parse5'));
const acorn = require(path.join(modules, 'acorn'));

// A small seeded generator, so that a failure can be replayed with --seed.
function rand() {
  seed |= 0;
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (a) => a[Math.floor(rand() * a.length)];

// The engine's context at the end of each text, in one run of the probe.
function contexts(texts) {
  const input = Buffer.concat(texts.map((t) => Buffer.from(t + '\0', 'utf8')));
  const r = spawnSync(probe, ['context'], { input, maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`probe failed: ${r.stderr}`);
  const out = r.stdout.toString('utf8').split('\0');
  out.pop();
  return out.map((line) => {
    if (line.startsWith('refused\t')) return { refused: line.slice(8) };
    const c = { text: line };
    for (const m of line.matchAll(/(\w+)=(\d+)/g)) c[m[1]] = Number(m[2]);
    return c;
  });
}

// ---- HTML ----

// The engine's states (detail/context.h, St) and the parse5 tokenizer states each may meet.
const St = {
  kData: 0, kTagName: 1, kBeforeAttrName: 2, kAttrName: 3, kAfterAttrName: 4,
  kBeforeAttrValue: 5, kComment: 6, kRCDATA: 7, kJS: 12, kJSBlockCmt: 17, kCSS: 19,
  kCSSBlockCmt: 25, kForeignRaw: 26, kBogusComment: 27,
};
const T = {
  DATA: 0, RCDATA: 1, RAWTEXT: 2, SCRIPT_DATA: 3, TAG_NAME: 7, BEFORE_ATTRIBUTE_NAME: 31,
  ATTRIBUTE_NAME: 32, AFTER_ATTRIBUTE_NAME: 33, BEFORE_ATTRIBUTE_VALUE: 34, DQ: 35, SQ: 36,
  UNQUOTED: 37, AFTER_ATTRIBUTE_VALUE_QUOTED: 38, SELF_CLOSING_START_TAG: 39,
  BOGUS_COMMENT: 40, CHARACTER_REFERENCE: 71, AMBIGUOUS_AMPERSAND: 72,
};
const range = (a, b) => Array.from({ length: b - a + 1 }, (_, k) => a + k);
const kComments = range(42, 51); // comment start .. comment end bang
const kDoctypes = range(52, 67);
const kScriptData = [T.SCRIPT_DATA, ...range(14, 30)];
const kRCData = [T.RCDATA, 8, 9, 10];
const kRawText = [T.RAWTEXT, 11, 12, 13];
const El = { kScriptData: 2, kTextarea: 4, kTitle: 5, kNoscript: 13 };

// The tokenizer states parse5 may be in where the engine's context is `c`.
function allowed(c) {
  const delim = c.doc ? c.doc : c.delim;
  if (delim) return [[0, T.DQ, T.SQ, T.UNQUOTED, T.UNQUOTED][delim]];
  switch (c.st) {
    case St.kData:
      return [T.DATA];
    case St.kTagName:
      return [T.TAG_NAME];
    case St.kBeforeAttrName:
      return [T.BEFORE_ATTRIBUTE_NAME, T.AFTER_ATTRIBUTE_VALUE_QUOTED, T.SELF_CLOSING_START_TAG];
    case St.kAttrName:
      return [T.ATTRIBUTE_NAME];
    case St.kAfterAttrName:
      return [T.AFTER_ATTRIBUTE_NAME];
    case St.kBeforeAttrValue:
      return [T.BEFORE_ATTRIBUTE_VALUE];
    case St.kComment:
      return kComments;
    case St.kBogusComment:
      return [T.BOGUS_COMMENT, ...kDoctypes];
    case St.kRCDATA:
      if (c.el === El.kTitle || c.el === El.kTextarea) return kRCData;
      if (c.el === El.kScriptData) return kScriptData;
      return kRawText;
    case St.kForeignRaw:
      return [T.DATA, ...kRCData, ...kRawText, ...kScriptData];
    default:
      if (c.st >= St.kJS && c.st <= 18) return kScriptData; // JS in a <script>
      if (c.st >= St.kCSS && c.st <= St.kCSSBlockCmt) return kRawText; // CSS in a <style>
      return [];
  }
}

const kTagNames = ['a', 'p', 'div', 'img', 'b', 'svg', 'math', 'title', 'textarea', 'script',
  'style', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript', 'select', 'option', 'meta', 'desc',
  'foreignObject', 'mi', 'table', 'template', 'SCRIPT', 'Title'];
const kAttrs = [' href="/x"', " title='t'", ' alt=z', ' class', ' onclick="f(1)"',
  ' style="color: red"', ' srcdoc="<b>x</b>"', " data-x='a\"b'", ' title="a\'b"', ' x=a&amp;b',
  ' type="text/plain"', ' /', '/', ' a=', ' b = "c"', ' c=d"e', " e='>'", ' f=">"'];
const kPieces = [
  () => 'text ', () => '&amp; ', () => '& ', () => '< ', () => '<3 ', () => '</> ',
  () => '<!-- c -->', () => '<!--', () => '-->', () => '--!>', () => '<!-->', () => '<!--->',
  () => '<!x>', () => '<?x y>', () => '</ x>', () => '</3>', () => '<!DOCTYPE html>',
  () => '<!DOCTYPE x PUBLIC "a>b">', () => '<![CDATA[ x ]]>', () => '"', () => "'", () => '>',
  () => '=', () => ' ', () => '/', () => '<!x "a>', () => '<?', () => '</ ',
  () => '<' + pick(kTagNames) + Array.from({ length: Math.floor(rand() * 3) }, () => pick(kAttrs)).join('') + pick(['>', '>', '', ' ']),
  () => '</' + pick(kTagNames) + pick(['>', ' x>', '']),
  () => pick(['var s = "', "'", '/* ', ' */', '<!--', '-->', '</script>', '<script>']),
];

function htmlCases(n) {
  const texts = [];
  for (let k = 0; k < n; ++k) {
    let t = '';
    const len = 1 + Math.floor(rand() * 7);
    for (let j = 0; j < len; ++j) t += pick(kPieces)();
    texts.push(t);
  }
  return texts;
}

// parse5's state at the text's end, fed as a chunk with more to come (the end of the input
// would move the tag states on). Where the tokenizer stops to look ahead past the end ("<!x>"
// waits in markup declaration open for a possible "DOCTYPE"), the text is fed whole instead.
// `scripting`: whether <noscript> is text (on) or markup (off).
function parse5State(text, scripting) {
  const open = new Parser({ scriptingEnabled: scripting });
  open.tokenizer.write(text, false);
  let tok = open.tokenizer;
  let whole = false;
  if (tok.state === 41) {
    const w = new Parser({ scriptingEnabled: scripting });
    w.tokenizer.write(text, true);
    tok = w.tokenizer;
    whole = true;
  }
  let st = tok.state;
  if (st === T.CHARACTER_REFERENCE || st === T.AMBIGUOUS_AMPERSAND) st = tok.returnState;
  return { st, foreign: open.currentNotInHTML, whole };
}

// Where the end of the input moves the tokenizer from a state (the text fed whole): before
// attribute name and attribute name go to after attribute name, before attribute value to the
// unquoted value, the less-than-sign and end tag states of raw text back to the text.
const kAtEOF = { 31: 33, 32: 33, 34: 37, 8: 1, 9: 1, 10: 1, 11: 2, 12: 2, 13: 2, 14: 3, 15: 3, 16: 3 };
function allowedFed(c, whole) {
  const a = allowed(c);
  return whole ? [...a, ...a.filter((s) => s in kAtEOF).map((s) => kAtEOF[s])] : a;
}

function runHTML(n) {
  const texts = htmlCases(n);
  const ours = contexts(texts);
  const bad = [];
  let checked = 0;
  texts.forEach((t, k) => {
    const c = ours[k];
    if (c.refused !== undefined) return;
    ++checked;
    // Inside <noscript> the engine reads markup, as a browser does with scripting off; that
    // it stays inert as text with scripting on is checked by the engine's own unit tests.
    const p = parse5State(t, !c.noscript);
    const ok = allowedFed(c, p.whole).includes(p.st) &&
      // Where the engine reads HTML (no foreign content), the browser must not be in it.
      !(c.st === St.kData && !c.delim && !c.doc && c.fg === 0 && p.foreign);
    if (!ok) bad.push(`html ${JSON.stringify(t)}: engine ${c.text}, parse5 state ${p.st}${p.foreign ? ' (foreign)' : ''}`);
  });
  return { bad, checked };
}

// ---- JS ----

// What may stand before the '/', each with what closes what it opened after "/a/i".
const kTails = [
  ['a ', ''], ['a.b ', ''], ['this.#in ', ''], ['this.#typeof ', ''], ['this.#return ', ''],
  ['this.#void ', ''], ['this.#new ', ''], ['this.#delete ', ''], ['this.#instanceof ', ''],
  ['this.#do ', ''], ['this.#else ', ''], ['this.#case ', ''], ['this.#throw ', ''],
  ['typeof ', ''], ['void ', ''], ['delete ', ''], ['return ', ''], ['x = ', ''],
  ['x = [...', ']'], ['x = {...', '}'], ['x = [...typeof ', ']'], ['x = [...void ', ']'],
  ['x = [...delete ', ']'], ['x = [...new ', ']'], ['x = {a, ...typeof ', '}'],
  ['x = {...void ', '}'], ['if (a) ', ''], ['while (a) ', ''], ['for (;;) ', ''], ['f(a) ', ''],
  ['(a) ', ''], ['x = a++ ', ''], ['x = a\n', ''], ['a\n++', ''], ['x = `a${b}` ', ''],
  ['x = `${ {a: 1}.a }` ', ''], ['x = `a${', '}`'], ['x = `a${ f(`b${c}`) + ', '}`'],
  ['x = a?.b ', ''], ['x = a?.return ', ''], ['x = a.typeof ', ''], ['x = 1 ', ''],
  ['x = 1. ', ''], ['x = .5 ', ''], ['x = "s" ', ''], ["x = 's' ", ''], ['x = /r/ ', ''],
  ['x = [a] ', ''], ['x = new C ', ''], ['x = a in ', ''], ['x = a instanceof ', ''],
  ['do ', ' while (0)'], ['if (a) b; else ', ''], ['throw ', ''], ['x = () => ', ''],
  ['let ', ''], ['return\n', ''], ['x = this ', ''], ['x = null ', ''], ['x = a--\n', ''],
  ['x = !', ''], ['x = ~', ''], ['x = a ? ', ' : 0'], ['x = a ? b : ', ''], ['x = (a, ', ')'],
  ['x = [', ']'], ['x = {a: ', '}'], ['x = f(', ')'], ['#in in this ? ', ' : 0'],
  ['x = a /* c */ ', ''], ['x = /* c */ ', ''], ['x = a // c\n', ''], ['switch (a) { case ', ': }'],
  ['x = a\n/* c\n */', ''], ['x = y\n--> c\n', ''], ['x = a <!-- c\n', ''], ['x = super.m ', ''],
  ['x = async ', ''], ['x = get ', ''], ['x = static ', ''], ['x = a => ', ''], ['x = a?.[b] ', ''],
  ['x = a?.(b) ', ''], ['x = a?.#in ', ''], ['x = #in in this ? ', ' : 0'], ['x = import.meta ', ''],
  ['x = new.target ', ''], ['x = a\n? ', ' : 0'], ['x = 0x1F ', ''], ['x = 1_000n ', ''],
  ['x = 1e5 ', ''], ['x = a.b.c ', ''], ['x = a\u2028', ''], ['x = a\u00a0', ''],
  ['x = `${`a${b}`}` ', ''], ['x = `a\\${b}` ', ''], ['x = [] ', ''], ['x = {} ', ''],
  ['x = function () {} ', ''], ['x = class {} ', ''], ['({}) ', ''], ['x = a, ', ''],
  ['x = a; ', ''], ['x = a && ', ''], ['x = a ?? ', ''], ['x = a **= ', ''], ['x = -a ', ''],
  ['label: ', ''], ['x = (a) => a ', ''], ['x = typeof a ', ''], ['x = this.#in.x ', ''],
];
const kStatements = ['', 'a = 1;\n', 'if (a) {}\n', 'x = {};\n', 'f();\n', '/* c */', '// c\n',
  '`t${a}`;\n', 'let q = [1];\n', 'for (const v of w) {}\n', 'x = a / 2;\n', 'y = /re/g;\n'];
const kWraps = [
  ['class C { #in = 1; #typeof = 1; #return = 1; #void = 1; #new = 1; #delete = 1; #instanceof = 1; #do = 1; #else = 1; #case = 1; #throw = 1; m() {\n', '\n} }'],
  ['function f() {\n', '\n}'],
];

function jsCases(n) {
  const out = [];
  for (let k = 0; k < n; ++k) {
    const wrap = pick(kWraps);
    const stmts = pick(kStatements) + pick(kStatements);
    const [pre, post] = pick(kTails);
    const before = wrap[0] + stmts + pre;
    out.push({ before, program: before + '/a/i' + post + wrap[1] });
  }
  return out;
}

// acorn's reading of the '/' at `offset`: "regexp", "div", or null when the program is not
// valid (the generator made no program of it).
function acornSlash(program, offset) {
  const tokens = [];
  try {
    acorn.parse(program, { ecmaVersion: 'latest', sourceType: 'script', onToken: tokens });
  } catch (e) {
    return null;
  }
  const tok = tokens.find((t) => t.start === offset);
  if (!tok) return 'none';
  return tok.type.label === 'regexp' ? 'regexp' : tok.type.label === '/' ? 'div' : tok.type.label;
}

function runJS(n) {
  const cs = jsCases(n);
  const ours = contexts(cs.map((c) => '<script>' + c.before));
  const bad = [];
  let checked = 0;
  cs.forEach((c, k) => {
    const o = ours[k];
    if (o.refused !== undefined || (o.st === St.kJS && o.js === 2)) return;
    const a = acornSlash(c.program, c.before.length);
    if (a === null) return;
    ++checked;
    const mine = o.st !== St.kJS ? 'not code' : o.js === 0 ? 'regexp' : 'div';
    if (mine !== a) bad.push(`js ${JSON.stringify(c.before)}: engine ${mine} (${o.text}), acorn ${a}`);
  });
  return { bad, checked };
}

const results = [];
if (only !== 'js') results.push(['html', runHTML(cases)]);
if (only !== 'html') results.push(['js', runJS(cases)]);
let failed = false;
for (const [name, r] of results) {
  const shown = [...new Set(r.bad)];
  console.log(`${name}: ${cases} generated, ${r.checked} checked (the rest refused or not valid), ${shown.length} disagreements`);
  for (const b of shown.slice(0, 40)) console.log('  ' + b);
  if (shown.length) failed = true;
}
process.exit(failed ? 1 : 0);
