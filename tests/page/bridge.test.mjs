// The page together with the real host bridge script (assets/panel_host.js): requests leave as
// panel request messages through window.ipc, and replies and pushes come back as the scripts the
// shell evaluates.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, PAGE_URL, app } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST_JS = path.resolve(here, '../../assets/panel_host.js');
const skip = existsSync(HOST_JS) ? false : 'assets/panel_host.js is not there yet';

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

// What the shell evaluates in the panel web view.
const okReply = (id, result) => `window.nimbrelHost && window.nimbrelHost._resolve(${JSON.stringify(id)}, true, ${JSON.stringify(result)}, '', '');`;
const errReply = (id, code, msg) => `window.nimbrelHost && window.nimbrelHost._resolve(${JSON.stringify(id)}, false, null, ${JSON.stringify(code)}, ${JSON.stringify(msg)});`;
const push = (name, ...args) => `window.nimbrelPanel && window.nimbrelPanel.${name}(${args.map((a) => JSON.stringify(a)).join(', ')});`;

async function open() {
  const context = await browser.newContext({ viewport: { width: 400, height: 580 }, colorScheme: 'dark' });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  await page.addInitScript(() => {
    window.__posted = [];
    window.ipc = { postMessage: (text) => { if (window.__ipcBroken) throw new Error('channel closed'); window.__posted.push(String(text)); } };
  });
  await page.addInitScript({ content: readFileSync(HOST_JS, 'utf8') });
  await page.goto(PAGE_URL);
  let seen = 0;
  // Waits for the next posted request and returns it parsed.
  const next = async () => {
    await page.waitForFunction((n) => window.__posted.length > n, seen);
    const text = await page.evaluate((n) => window.__posted[n], seen);
    seen += 1;
    return JSON.parse(text);
  };
  const run = (script) => page.evaluate(script);
  return { context, page, next, run };
}

test('requests, replies and pushes round-trip through the host bridge', { skip }, async () => {
  const s = await open();
  try {
    const first = await s.next();
    assert.deepEqual(first, { __nimbrel_shell__: 1, id: 's1', cmd: 'apps.list', args: {} });
    await s.run(okReply(first.id, { apps: [app({ name: 'Music <1>' })] }));
    await s.page.waitForSelector('#grid .tile[data-app]');
    assert.equal(await s.page.locator('#grid .tile[data-app] .nm').innerText(), 'Music <1>');

    await s.run(push('onShow', { autostart: false, grips: ['n', 'w', 'e', 'nw', 'ne'], side: 'bottom', theme: 'light', version: '0.4.0' }));
    // The id of a settled call is handed out again.
    const second = await s.next();
    assert.deepEqual(second, { __nimbrel_shell__: 1, id: 's1', cmd: 'apps.list', args: {} });
    await s.run(okReply(second.id, { apps: [] }));
    assert.equal(await s.page.locator('#ver').innerText(), 'Nimbrel v0.4.0');
    assert.equal(await s.page.getAttribute('html', 'data-theme'), 'light');
    await s.page.waitForSelector('.empty');

    // A failure reply becomes the error banner.
    await s.page.click('#btnMore');
    await s.page.locator('.menu button', { hasText: '关于 Nimbrel' }).click();
    const about = await s.next();
    assert.deepEqual(about, { __nimbrel_shell__: 1, id: 's1', cmd: 'shell.about', args: {} });
    await s.run(errReply(about.id, 'EUNSUPPORTED', '未知命令: shell.about'));
    await s.page.waitForSelector('#banners .banner.error');
    assert.equal(await s.page.locator('#banners .banner.error').innerText(), '未知命令: shell.about');

    // A reply for an unknown id, and a second reply for the same id, change nothing.
    await s.run(okReply('s99', { apps: [app()] }));
    await s.run(okReply(about.id, {}));
    assert.equal(await s.page.locator('#grid .tile[data-app]').count(), 0);

    // A broken channel rejects with the error's text.
    await s.page.evaluate(() => { window.__ipcBroken = true; });
    await s.page.keyboard.press('Control+n');
    await s.page.fill('#instUrl', 'https://music.example/');
    await s.page.press('#instUrl', 'Enter');
    await s.page.waitForFunction(() => document.querySelectorAll('#banners .banner.error').length >= 2);
    assert.equal(await s.page.locator('#banners .banner.error').first().innerText(), 'Error: channel closed');
  } finally {
    await s.context.close();
  }
});

test('an id comes back only once its call has settled', { skip }, async () => {
  const s = await open();
  try {
    const list = await s.next();
    assert.equal(list.id, 's1');
    // Two calls of the page's code while the page's own list call is still open.
    await s.page.evaluate(() => {
      window.__answers = [];
      const keep = (name) => (v) => window.__answers.push([name, v]);
      window.nimbrelHost.call('x.a').then(keep('a'), keep('a failed'));
      window.nimbrelHost.call('x.b').then(keep('b'), keep('b failed'));
    });
    const a = await s.next();
    const b = await s.next();
    assert.deepEqual([a.id, b.id], ['s2', 's3']);
    await s.run(okReply(b.id, { n: 'b' }));
    await s.page.evaluate(() => { window.nimbrelHost.call('x.c'); });
    const c = await s.next();
    assert.deepEqual([c.cmd, c.id], ['x.c', 's3']);
    // The open calls keep their ids and get their own answers.
    await s.run(okReply(a.id, { n: 'a' }));
    await s.page.waitForFunction(() => window.__answers.length === 2);
    assert.deepEqual(await s.page.evaluate(() => window.__answers), [['b', { n: 'b' }], ['a', { n: 'a' }]]);
  } finally {
    await s.context.close();
  }
});
