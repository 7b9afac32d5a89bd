import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, app } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const APPS = { ok: { apps: [app()] } };

test('a failed command shows message, else code, else "操作失败"', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS } });
  try {
    const cases = [
      [{ code: 'EIO', message: '应用不存在' }, '应用不存在'],
      [{ code: 'EPERM', message: '' }, 'EPERM'],
      [{ code: 'EPERM' }, 'EPERM'],
      [{}, '操作失败'],
      [{ code: '', message: '' }, '操作失败'],
      [null, '操作失败'],
    ];
    for (const [err, want] of cases) {
      await p.answer('apps.open', { error: err });
      await p.page.locator('#grid .tile').nth(1).click();
      await p.settle();
      assert.equal((await p.bannerTexts())[0], want, JSON.stringify(err));
    }
  } finally {
    await p.close();
  }
});

test('banners go after 4 seconds; the alert bar replaces the old one and goes after 8 seconds or a click', async () => {
  const p = await Panel.open(browser, { clock: true, answers: { 'apps.list': APPS, 'apps.check_update': { ok: { status: 'fetching' } } } });
  try {
    await p.push('onUpdateError', '请求失败: timeout');
    await p.page.clock.runFor(2000);
    await p.push('onUpdateNone');
    await p.settle();
    // Newest on top.
    assert.deepEqual(await p.bannerTexts(), ['已是最新 manifest，无权限变化。', '请求失败: timeout']);
    assert.equal(await p.page.locator('#banners .banner.error').count(), 1);
    assert.equal(await p.page.locator('#banners .banner.info').count(), 1);
    await p.page.clock.runFor(1999);
    assert.equal((await p.bannerTexts()).length, 2);
    await p.page.clock.runFor(2);
    assert.deepEqual(await p.bannerTexts(), ['已是最新 manifest，无权限变化。']);
    await p.page.clock.runFor(2000);
    assert.deepEqual(await p.bannerTexts(), []);

    await p.push('onAlert', '已拦截跳转：https://evil.example/');
    await p.page.clock.runFor(5000);
    await p.push('onAlert', '<b>第二条</b>');
    assert.equal(await p.page.locator('#alert').isVisible(), true);
    assert.equal(await p.page.locator('#alert').innerText(), '<b>第二条</b>');
    assert.equal(await p.page.locator('#alert b').count(), 0);
    await p.page.clock.runFor(7999);
    assert.equal(await p.page.locator('#alert').isVisible(), true, 'the second alert gets its own 8 seconds');
    await p.page.clock.runFor(2);
    assert.equal(await p.page.locator('#alert').isVisible(), false);

    await p.push('onAlert', '第三条');
    await p.page.click('#alert');
    assert.equal(await p.page.locator('#alert').isVisible(), false);
    // The alert bar sits at the top of the window, outside the scrolling area.
    await p.push('onAlert', '第四条');
    const box = await p.page.locator('#alert').boundingBox();
    assert.ok(box.y < 10, 'alert at the top');
    assert.equal(await p.page.locator('#alert').evaluate((e) => getComputedStyle(e).position), 'fixed');
  } finally {
    await p.close();
  }
});

test('without the host channel every call rejects with "壳通道未就绪"', async () => {
  const p = await Panel.open(browser, { noHost: true });
  try {
    assert.deepEqual(await p.bannerTexts(), ['壳通道未就绪', '壳通道未就绪']); // load and onShow both list
    await p.page.click('#btnMore');
    await p.page.locator('.menu button', { hasText: '关于 Nimbrel' }).click();
    await p.settle();
    assert.equal((await p.bannerTexts())[0], '壳通道未就绪');
    // Best-effort calls only warn.
    const before = (await p.bannerTexts()).length;
    await p.page.keyboard.press('Escape');
    await p.settle();
    assert.equal((await p.bannerTexts()).length, before);
    assert.ok((await p.warnings()).some((w) => w === '[nimbrel] panel.hide: 壳通道未就绪'));
  } finally {
    await p.close();
  }
});

test('best-effort calls never show a banner, only a "[nimbrel]" console warning', async () => {
  const fail = { error: { code: 'ENOENT', message: '面板未就绪' } };
  const p = await Panel.open(browser, { answers: {
    'apps.list': APPS, 'panel.hide': fail, 'panel.drag_start': fail, 'panel.resize_start': fail,
    'panel.resize_move': fail, 'panel.resize_end': fail, 'install.cancel': fail,
  } });
  try {
    await p.page.click('#btnHide');
    await p.page.mouse.move(60, 15);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.mouse.move(200, 2);
    await p.page.mouse.down();
    await p.page.mouse.move(200, 40);
    await p.page.waitForTimeout(50);
    await p.page.mouse.up();
    await p.page.click('#btnInstall');
    await p.page.click('#btnBack');
    await p.settle();
    const cmds = ['panel.hide', 'panel.drag_start', 'panel.resize_start', 'panel.resize_move', 'panel.resize_end', 'install.cancel'];
    assert.deepEqual([...new Set((await p.calls()).map((c) => c.cmd).filter((c) => cmds.includes(c)))], cmds);
    assert.deepEqual(await p.bannerTexts(), []);
    const warns = await p.warnings();
    for (const c of cmds) assert.ok(warns.includes(`[nimbrel] ${c}: 面板未就绪`), c);
  } finally {
    await p.close();
  }
});
