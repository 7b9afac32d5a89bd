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
    // The alert bar sits at the top of the window, outside the scrolling area, and pushes the
    // header down instead of covering the search field.
    await p.push('onAlert', '已拦截「https://login.other.example/oauth/authorize?client_id=nimbrel-demo&redirect_uri=https%3A%2F%2Fapp.example%2Fcb」跳转到非注册来源，请在应用内完成导航。');
    const box = await p.page.locator('#alert').boundingBox();
    assert.ok(box.y < 10, 'alert at the top');
    assert.equal(await p.page.locator('#main #alert').count(), 0);
    const search = await p.page.locator('#search').boundingBox();
    assert.ok(box.y + box.height <= search.y, `alert ${JSON.stringify(box)} over the search field ${JSON.stringify(search)}`);
    assert.equal(await p.page.evaluate(() => {
      const s = document.getElementById('search').getBoundingClientRect();
      return document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2).id;
    }), 'search');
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

test('the "checking" banner of an update check goes when its outcome arrives, whichever it is', async () => {
  const p = await Panel.open(browser, { clock: true, answers: { 'apps.list': APPS, 'apps.check_update': { ok: { status: 'fetching' } } } });
  try {
    const outcomes = [
      ['onUpdateNone', [], ['已是最新 manifest，无权限变化。']],
      ['onUpdated', [], ['应用信息已更新。']],
      ['onUpdateError', ['请求失败: 连接被拒绝'], ['请求失败: 连接被拒绝']],
    ];
    for (const [name, args, after] of outcomes) {
      await p.page.clock.runFor(5000);
      assert.deepEqual(await p.bannerTexts(), []);
      await p.page.locator('#grid .tile[data-app]').click({ button: 'right' });
      await p.page.locator('.menu button', { hasText: '检查 manifest 更新' }).click();
      await p.settle();
      assert.deepEqual(await p.bannerTexts(), ['正在检查 manifest 更新…'], name);
      await p.push(name, ...args);
      await p.settle();
      assert.deepEqual(await p.bannerTexts(), after, name);
    }
    // An outcome that overtakes the command's answer leaves no "checking" banner behind it.
    await p.page.clock.runFor(5000);
    await p.page.locator('#grid .tile[data-app]').click({ button: 'right' });
    await p.page.evaluate(() => {
      [...document.querySelectorAll('.menu button')].find((b) => b.textContent === '检查 manifest 更新').click();
      window.nimbrelPanel.onUpdateNone();
    });
    await p.settle();
    assert.deepEqual(await p.bannerTexts(), ['已是最新 manifest，无权限变化。']);
  } finally {
    await p.close();
  }
});

test('tooltips are the page\'s own: shown after a rest on the element, gone when the view changes under it', async () => {
  const p = await Panel.open(browser, { clock: true, answers: { 'apps.list': APPS } });
  try {
    const tip = p.page.locator('#tip');
    await p.page.hover('#grid .tile[data-add]');
    await p.page.clock.runFor(700);
    assert.equal(await tip.isVisible(), true);
    assert.equal(await tip.innerText(), '安装应用');
    const box = await tip.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 400 && box.y >= 0 && box.y + box.height <= 580, JSON.stringify(box));

    // The pointer rests; the install view replaces the tile under it.
    await p.push('startInstall');
    assert.equal(await tip.isVisible(), false);
    await p.page.clock.runFor(2000);
    assert.equal(await tip.isVisible(), false, 'and it does not come back on its own');

    // A change of view before the tip was due leaves none either.
    await p.push('onShow', { autostart: false, side: 'bottom', theme: 'auto', version: '0.4.0' });
    await p.settle();
    await p.page.mouse.move(0, 0);
    await p.page.hover('#grid .tile[data-app]');
    await p.page.clock.runFor(300);
    await p.push('showAbout', {});
    await p.page.clock.runFor(2000);
    assert.equal(await tip.isVisible(), false);

    // A click or a key hides it too.
    await p.page.hover('#btnMore');
    await p.page.clock.runFor(700);
    assert.equal(await tip.innerText(), '更多（右键也可打开菜单）');
    await p.page.keyboard.press('Shift');
    assert.equal(await tip.isVisible(), false);
  } finally {
    await p.close();
  }
});
