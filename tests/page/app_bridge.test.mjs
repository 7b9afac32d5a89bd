// The app pages' bridge script (assets/app_bridge.js) in a browser: how calls are numbered and
// settled by the replies the shell evaluates.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BRIDGE_JS = readFileSync(path.resolve(here, '../../assets/app_bridge.js'), 'utf8').trimEnd();

let browser;
before(async () => { browser = await launch(); });
after(async () => { if (browser) await browser.close(); });

test('ids are unique among open calls and come back once a call has settled', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.addInitScript(() => {
      window.__posted = [];
      window.ipc = { postMessage: (text) => window.__posted.push(JSON.parse(text)) };
    });
    await page.addInitScript({ content: `${BRIDGE_JS}({"frameless":false,"token":"t0","version":"1","window_id":"main"});` });
    await page.goto('data:text/html,<p>app</p>');
    await page.evaluate(() => {
      window.__answers = [];
      const keep = (name) => [(v) => window.__answers.push([name, v]), (e) => window.__answers.push([name + ' failed', e])];
      window.__call = (name) => window.__NIMBREL__.call(name, { k: 1 }).then(...keep(name));
      window.__call('a');
      window.__call('b');
    });
    const [a, b] = await page.evaluate(() => window.__posted);
    assert.deepEqual(a, { __nimbrel__: 1, id: a.id, token: 't0', cap: 'a', args: { k: 1 } });
    assert.match(a.id, /^c[0-9a-z]+_1$/);
    assert.equal(b.id, a.id.replace(/_1$/, '_2'));

    await page.evaluate((id) => window.__NIMBREL__._resolve(id, true, { n: 'b' }, '', ''), b.id);
    await page.evaluate(() => { window.__call('c'); });
    const c = await page.evaluate(() => window.__posted[2]);
    assert.deepEqual([c.cap, c.id], ['c', b.id]);

    await page.evaluate((id) => window.__NIMBREL__._resolve(id, false, { why: 1 }, 'EPERM', 'no'), a.id);
    // A second reply for a settled id, before the id is handed out again, changes nothing.
    await page.evaluate((id) => window.__NIMBREL__._resolve(id, true, 'late', '', ''), a.id);
    await page.evaluate((id) => window.__NIMBREL__._resolve(id, true, { n: 'c' }, '', ''), c.id);
    await page.waitForFunction(() => window.__answers.length === 3);
    assert.deepEqual(await page.evaluate(() => window.__answers), [
      ['b', { n: 'b' }],
      ['a failed', { code: 'EPERM', message: 'no', data: { why: 1 } }],
      ['c', { n: 'c' }],
    ]);
  } finally {
    await context.close();
  }
});
