// Node's own HTTP server (its parser is llhttp), strict as shipped: the reference the framing
// differential test compares our parser with. Prints its port and its llhttp version, then answers each request with
// the body length it decoded, or 400 where its parser refused the bytes.
'use strict';
const http = require('http');
const srv = http.createServer((req, res) => {
  let len = 0;
  req.on('data', (d) => { len += d.length; });
  req.on('error', () => {});
  req.on('end', () => {
    res.setHeader('Connection', 'close');
    res.end(JSON.stringify({ len }));
  });
});
srv.on('clientError', (err, sock) => {
  if (sock.writable) sock.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
});
// The port, then the parser's version: its strictness about chunk extensions came with 9.
srv.listen(0, '127.0.0.1', () => {
  process.stdout.write(srv.address().port + ' ' + process.versions.llhttp + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
