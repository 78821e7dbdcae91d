// Records the HAR fixtures of this folder with recorders written elsewhere, from pages served
// on loopback. Run by hand (see README.md); the tests only read the files it wrote.
//
//   node produce-fixtures.js OUTPUT_DIR
//
// The recorder packages are resolved from the current directory, so run it where they were
// installed with npm.
'use strict';

const { createRequire } = require('module');
const http = require('http');
const zlib = require('zlib');
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const fromHere = createRequire(path.join(process.cwd(), 'index.js'));
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const outDir = process.argv[2];
if (!outDir) {
    console.error('usage: node produce-fixtures.js OUTPUT_DIR');
    process.exit(2);
}

// A 2x2 RGB PNG, built here so the image bytes are real and known.
function png() {
    const crcTable = [];
    for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        crcTable.push(c >>> 0);
    }
    const crc = (buf) => {
        let c = 0xffffffff;
        for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
        return (c ^ 0xffffffff) >>> 0;
    };
    const chunk = (type, data) => {
        const len = Buffer.alloc(4);
        len.writeUInt32BE(data.length);
        const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
        const c = Buffer.alloc(4);
        c.writeUInt32BE(crc(td));
        return Buffer.concat([len, td, c]);
    };
    const ihdr = Buffer.from([0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0]);
    const raw = Buffer.from([0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255]);
    return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
                          chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)),
                          chunk('IEND', Buffer.alloc(0))]);
}

const indexHtml = `<!doctype html>
<html><head><meta charset="utf-8"><title>Shop</title>
<link rel="stylesheet" href="/style.css"><script src="/app.js"></script></head>
<body><h1>Shop</h1><img src="/logo.png" alt="logo">
<img src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==" alt="">
</body></html>
`;
const appJs = `window.addEventListener('load', async () => {
  await fetch('/api/items?page=2&q=red%20shoes').then(r => r.text());
  await fetch('/api/orders', {method: 'POST', headers: {'Content-Type': 'application/json'},
                              body: JSON.stringify({item: 7, qty: 2, note: 'gift wrap'})});
  await fetch('/missing').then(r => r.text());
  await fetch('/redirect').then(r => r.text());
  await fetch('/data.bin').then(r => r.arrayBuffer());
  await fetch('/form', {method: 'POST', body: new URLSearchParams({name: 'Ana', note: 'a b'})});
  await fetch('http://127.0.0.1:CLOSED_PORT/refused').catch(() => {});
  document.title = 'done';
});
`;
const items = JSON.stringify({items: [{id: 1, name: 'red shoes', price: 59.9},
                                      {id: 2, name: 'blue hat', price: 19.5}], page: 2});
const binary = Buffer.from(Array.from({length: 300}, (_, i) => (i * 37 + 11) & 0xff));

function serve(req, res) {
    const url = new URL(req.url, 'http://origin');
    let body = [];
    req.on('data', (c) => body.push(c));
    req.on('end', () => {
        body = Buffer.concat(body);
        switch (url.pathname) {
        case '/':
            res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
            return res.end(indexHtml);
        case '/style.css':
            res.writeHead(200, {'Content-Type': 'text/css'});
            return res.end('body { font-family: sans-serif; }\nh1 { color: #336; }\n');
        case '/app.js':
            res.writeHead(200, {'Content-Type': 'text/javascript'});
            return res.end(appJs.replace('CLOSED_PORT', String(closedPort)));
        case '/logo.png':
            res.writeHead(200, {'Content-Type': 'image/png', 'Cache-Control': 'no-store'});
            return res.end(png());
        case '/api/items':
            res.writeHead(200, {'Content-Type': 'application/json; charset=utf-8',
                                'Content-Encoding': 'gzip', 'Cache-Control': 'no-store'});
            return res.end(zlib.gzipSync(items));
        case '/api/orders':
            res.writeHead(201, {'Content-Type': 'application/json', 'Location': '/api/orders/42'});
            return res.end(JSON.stringify({id: 42, received: JSON.parse(body.toString())}));
        case '/redirect':
            res.writeHead(302, {'Location': '/api/items?from=redirect'});
            return res.end();
        case '/data.bin':
            res.writeHead(200, {'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store'});
            return res.end(binary);
        case '/form':
            res.writeHead(200, {'Content-Type': 'text/plain; charset=utf-8'});
            return res.end('thanks ' + new URLSearchParams(body.toString()).get('name'));
        default:
            res.writeHead(404, {'Content-Type': 'text/plain'});
            return res.end('not here');
        }
    });
}

// Chromium with its DevTools endpoint on loopback; resolves to the endpoint's port.
function startChromium(profile) {
    const child = spawn(chromium, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
                                   '--disable-background-networking', '--disable-component-update',
                                   '--disable-sync', '--user-data-dir=' + profile,
                                   '--remote-debugging-address=127.0.0.1',
                                   '--remote-debugging-port=0', 'about:blank'],
                        {stdio: ['ignore', 'ignore', 'pipe'], detached: true});
    return new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error('Chromium did not start')), 20000);
        child.stderr.on('data', (d) => {
            text += d;
            const m = /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//.exec(text);
            if (m) {
                clearTimeout(timer);
                resolve({child, port: Number(m[1])});
            }
        });
    });
}

async function withChromeHarCapturer(pageUrl, file) {
    const CHC = fromHere('chrome-har-capturer');
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'chc-'));
    const {child, port} = await startChromium(profile);
    try {
        const har = await new Promise((resolve, reject) => {
            // The page's own requests run after its load event: wait for the last of them.
            const postHook = (url, client) => client.Runtime.evaluate({
                expression: `new Promise((resolve) => {
                    const check = () => document.title === 'done' ? resolve(true) : setTimeout(check, 50);
                    check();
                })`,
                awaitPromise: true,
            }).then(() => new Promise((r) => setTimeout(r, 500)));
            CHC.run([pageUrl], {host: '127.0.0.1', port, content: true, timeout: 20000, postHook})
                .on('fail', (url, err) => reject(err))
                .on('har', resolve);
        });
        fs.writeFileSync(file, JSON.stringify(har, null, 2) + '\n');
    } finally {
        // Its own process group: the helpers it started go with it.
        await new Promise((r) => {
            child.on('exit', r);
            process.kill(-child.pid, 'SIGTERM');
        });
        await new Promise((r) => setTimeout(r, 500));
        fs.rmSync(profile, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
    }
}

async function withPlaywright(pageUrl, file) {
    const {chromium: pw} = fromHere('playwright-core');
    const browser = await pw.launch({executablePath: chromium, args: ['--no-sandbox']});
    try {
        const context = await browser.newContext({recordHar: {path: file, content: 'embed'}});
        const page = await context.newPage();
        await page.goto(pageUrl);
        await page.waitForFunction(() => document.title === 'done', null, {timeout: 20000});
        await context.close(); // writes the HAR
    } finally {
        await browser.close();
    }
}

// A loopback port that nothing listens on, for a request that fails to connect.
let closedPort = 0;

// puppeteer-core drives Chromium; chrome-har turns the DevTools events it saw into the HAR. The
// bodies are fetched with Network.getResponseBody and set on the response events, the way
// chrome-har's documentation describes.
async function withChromeHar(pageUrl, file) {
    const puppeteer = fromHere('puppeteer-core');
    const {harFromMessages} = fromHere('chrome-har');
    const browser = await puppeteer.launch({executablePath: chromium, headless: true,
                                            args: ['--no-sandbox', '--disable-gpu']});
    try {
        const page = await browser.newPage();
        const cdp = await page.createCDPSession();
        const events = [];
        const responses = new Map();
        const pending = [];
        const wanted = ['Page.loadEventFired', 'Page.domContentEventFired', 'Page.frameStartedLoading',
                        'Page.frameAttached', 'Page.frameScheduledNavigation',
                        'Network.requestWillBeSent', 'Network.requestServedFromCache',
                        'Network.dataReceived', 'Network.responseReceived',
                        'Network.resourceChangedPriority', 'Network.loadingFinished',
                        'Network.loadingFailed'];
        for (const method of wanted) {
            cdp.on(method, (params) => {
                events.push({method, params});
                if (method === 'Network.responseReceived')
                    responses.set(params.requestId, params.response);
                if (method === 'Network.loadingFinished' && responses.has(params.requestId)) {
                    pending.push(cdp.send('Network.getResponseBody', {requestId: params.requestId})
                        .then((b) => {
                            const r = responses.get(params.requestId);
                            r.body = b.body;
                            if (b.base64Encoded)
                                r.encoding = 'base64';
                        })
                        .catch(() => {}));
                }
            });
        }
        await cdp.send('Page.enable');
        await cdp.send('Network.enable');
        await page.goto(pageUrl);
        await page.waitForFunction(() => document.title === 'done', {timeout: 20000});
        await new Promise((r) => setTimeout(r, 500));
        await Promise.all(pending);
        const har = harFromMessages(events, {includeTextFromResponseBody: true});
        fs.writeFileSync(file, JSON.stringify(har, null, 2) + '\n');
    } finally {
        await browser.close();
    }
}

(async () => {
    fs.mkdirSync(outDir, {recursive: true});
    const probe = http.createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    closedPort = probe.address().port;
    await new Promise((r) => probe.close(r));
    const server = http.createServer(serve);
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const pageUrl = `http://127.0.0.1:${server.address().port}/`;
    try {
        await withChromeHarCapturer(pageUrl, path.join(outDir, 'chrome-har-capturer.har'));
        await withPlaywright(pageUrl, path.join(outDir, 'playwright.har'));
        await withChromeHar(pageUrl, path.join(outDir, 'chrome-har.har'));
    } finally {
        server.close();
    }
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
