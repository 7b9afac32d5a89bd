// The shell menu, the app menu and the about view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, app, ABOUT } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const OK = { ok: { ok: true } };
const APPS = { ok: { apps: [app({ app_id: 'a1', name: 'Music', running: true }), app({ app_id: 'a2', name: 'Notes' })] } };


async function menuEntries(p) {
  return p.page.locator('.menu > *').evaluateAll((els) => els.map((e) => {
    if (e.classList.contains('sep')) return '---';
    if (e.classList.contains('hdr')) return '# ' + e.textContent;
    const checked = e.getAttribute('aria-checked');
    return (checked === null ? '' : checked === 'true' ? '[x] ' : '[ ] ') + e.textContent.replace('✓', '') + (e.classList.contains('danger') ? ' !' : '');
  }));
}

test('shell menu: entries, checks, and the commands behind them', async () => {
  const p = await Panel.open(browser, { answers: {
    'apps.list': APPS, 'panel.set_size': OK, 'shell.set_autostart': { ok: { enabled: true } },
    'shell.open_data_root': OK, 'shell.about': OK, 'shell.quit': OK,
  } });
  try {
    await p.page.click('#btnMore');
    assert.deepEqual(await menuEntries(p), [
      '刷新', '安装应用…', '---', '# 主题', '[x] 跟随系统', '[ ] 深色', '[ ] 浅色', '# 面板尺寸', '[ ] 紧凑', '[x] 标准', '[ ] 宽敞', '---',
      '[ ] 开机自动启动', '---', '打开数据目录', '关于 Nimbrel', '退出 Nimbrel !',
    ]);
    // Below the more button.
    const mb = await p.page.locator('.menu').boundingBox();
    const bb = await p.page.locator('#btnMore').boundingBox();
    assert.ok(mb.y >= bb.y + bb.height, 'menu below the button');

    const pick = async (label) => {
      if (!(await p.page.locator('.menu').count())) await p.page.click('#btnMore');
      await p.page.locator('.menu button', { hasText: label }).click();
      await p.settle();
      assert.equal(await p.page.locator('.menu').count(), 0, 'a chosen item closes the menu');
    };
    await p.clearCalls();
    for (const label of ['刷新', '紧凑', '标准', '宽敞', '开机自动启动', '打开数据目录', '关于 Nimbrel', '退出 Nimbrel']) await pick(label);
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
      ['apps.list', {}], ['panel.set_size', { preset: 'compact' }], ['panel.set_size', { preset: 'standard' }], ['panel.set_size', { preset: 'wide' }],
      ['shell.set_autostart', { enabled: true }], ['shell.open_data_root', {}], ['shell.about', {}], ['shell.quit', {}],
    ]);
    assert.ok((await p.bannerTexts()).includes('已开启开机自动启动'));

    // The autostart state comes from the answer, not from the request.
    await p.page.click('#btnMore');
    assert.ok((await menuEntries(p)).includes('[x] 开机自动启动'));
    await p.answer('shell.set_autostart', { ok: { enabled: true } });
    await pick('开机自动启动');
    assert.deepEqual((await p.calls('shell.set_autostart')).at(-1).args, { enabled: false });
    assert.equal((await p.bannerTexts())[0], '已开启开机自动启动');
    await p.answer('shell.set_autostart', { ok: { enabled: false } });
    await pick('开机自动启动');
    assert.equal((await p.bannerTexts())[0], '已关闭开机自动启动');

    await pick('安装应用…');
    assert.equal(await p.title(), '安装应用');
  } finally {
    await p.close();
  }
});

test('right click: app menu on tiles, shell menu elsewhere, the system menu in text fields; menus stay 8 px inside', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS, 'apps.stop': OK, 'apps.uninstall': OK, 'apps.check_update': { ok: { status: 'fetching' } } } });
  try {
    await p.page.locator('#grid .tile[data-tip^="Music"]').click({ button: 'right' });
    assert.deepEqual(await menuEntries(p), ['打开', '权限与目录', '检查 manifest 更新', '---', '结束运行', '卸载… !']);
    await p.page.mouse.click(390, 570); // outside: closes
    assert.equal(await p.page.locator('.menu').count(), 0);
    await p.page.locator('#grid .tile[data-tip^="Notes"]').click({ button: 'right' });
    assert.deepEqual(await menuEntries(p), ['打开', '权限与目录', '检查 manifest 更新', '---', '卸载… !']);

    await p.page.mouse.click(395, 575, { button: 'right' });
    assert.equal(await p.page.locator('.menu button').first().innerText(), '刷新');
    const mb = await p.page.locator('.menu').boundingBox();
    assert.ok(mb.x + mb.width <= 392 && mb.y + mb.height <= 572 && mb.x >= 8 && mb.y >= 8, JSON.stringify(mb));
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await p.page.waitForFunction(() => !document.querySelector('.menu'), null, { timeout: 2000 });
    await p.page.mouse.click(200, 400, { button: 'right' });
    await p.page.evaluate(() => document.getElementById('main').dispatchEvent(new Event('scroll')));
    assert.equal(await p.page.locator('.menu').count(), 0, 'scrolling the main area closes');

    const prevented = await p.page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 50, clientY: 60 });
      document.getElementById('search').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, false);
    assert.equal(await p.page.locator('.menu').count(), 0);

    await p.page.locator('#grid .tile[data-tip^="Music"]').click({ button: 'right' });
    await p.page.locator('.menu button', { hasText: '检查 manifest 更新' }).click();
    await p.settle();
    assert.equal((await p.bannerTexts())[0], '正在检查 manifest 更新…');

    await p.clearCalls();
    await p.page.locator('#grid .tile[data-tip^="Music"]').click({ button: 'right' });
    await p.page.locator('.menu button', { hasText: '结束运行' }).click();
    await p.settle();
    await p.page.locator('#grid .tile[data-tip^="Notes"]').click({ button: 'right' });
    await p.page.locator('.menu button', { hasText: '卸载…' }).click();
    assert.equal(await p.page.locator('.dlg .dlg-text').innerText(), '卸载该应用？将删除其权限、目录数据与本地存储分区，且不可恢复。');
    await p.page.locator('.dlg button', { hasText: '取消' }).click();
    await p.page.locator('#grid .tile[data-tip^="Notes"]').click({ button: 'right' });
    await p.page.locator('.menu button', { hasText: '卸载…' }).click();
    await p.page.locator('.dlg button', { hasText: '确定' }).click();
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
      ['apps.stop', { app_id: 'a1' }], ['apps.list', {}], ['apps.uninstall', { app_id: 'a2' }], ['apps.list', {}],
    ]);

    // A view change closes an open menu.
    await p.page.locator('#grid .tile').nth(1).click({ button: 'right' });
    await p.push('startInstall');
    assert.equal(await p.page.locator('.menu').count(), 0);
  } finally {
    await p.close();
  }
});

async function aboutRows(p) {
  return p.page.locator('#view section').evaluateAll((secs) => secs.map((s) => [s.querySelector('h3').innerText,
    [...s.querySelectorAll('.kv')].map((r) => r.querySelector('.k').innerText + '=' + r.querySelector('.v').innerText)]));
}

test('about view: card, build and location rows, escaped values, buttons', async () => {
  const p = await Panel.open(browser, { answers: { 'shell.open_data_root': OK, 'shell.open_repo': OK } });
  try {
    await p.push('showAbout', ABOUT);
    assert.equal(await p.title(), '关于 Nimbrel');
    assert.equal(await p.page.locator('.about-head svg').getAttribute('width'), '44');
    assert.equal(await p.page.locator('.about-head').innerText(), 'Nimbrel\nv0.4.0 · 1ce16ad · release');
    assert.deepEqual(await aboutRows(p), [
      ['构建信息', ['版本=0.4.0', '提交=1ce16ad（有未提交改动）', '提交日期=2026-12-13', '构建时间=2026-12-13T19:00:00Z', '构建配置=release', '目标平台=x86_64-linux-gnu']],
      ['运行位置', ['Data Root=/home/u/<Nimbrel & "data">', '壳配置=/home/u/.config/Nimbrel/config.json', '审计日志=/home/u/Nimbrel/audit',
        '开机自启=已开启', '托盘=StatusNotifierItem', '许可证=MIT', '仓库=https://example.org/nimbrel']],
    ]);
    assert.match(await p.page.locator('#view .hint').innerText(), /^报障时点「复制诊断信息」，把整段贴进 issue：.+/);
    assert.deepEqual(await p.texts('#view .btns button'), ['复制诊断信息', '打开数据目录', '打开仓库']);
    await p.page.click('text=打开数据目录');
    await p.page.click('text=打开仓库');
    await p.settle();
    assert.deepEqual((await p.calls()).filter((c) => c.cmd.startsWith('shell.')).map((c) => c.cmd), ['shell.open_data_root', 'shell.open_repo']);

    // A sparse record: defaults and dashes.
    await p.push('showAbout', { build: { dirty: false }, autostart: 'off' });
    assert.equal(await p.title(), '关于 Nimbrel');
    assert.equal(await p.page.locator('.about-head').innerText(), 'Nimbrel');
    assert.deepEqual(await aboutRows(p), [
      ['构建信息', ['版本=—', '提交=—', '提交日期=—', '构建时间=—', '构建配置=—', '目标平台=—']],
      ['运行位置', ['Data Root=—', '壳配置=—', '审计日志=—', '开机自启=未开启', '托盘=—', '许可证=—', '仓库=—']],
    ]);
    // Each tray host by its name; with none the user reads why there is no icon.
    for (const [tray, text] of [['xembed', 'XEmbed 系统托盘'], ['notification_area', '通知区域'],
      ['none', '未找到托盘宿主：桌面上不显示托盘图标']]) {
      await p.push('showAbout', { ...ABOUT, tray });
      assert.equal((await aboutRows(p))[1][1][4], '托盘=' + text);
    }
    await p.push('showAbout', { ...ABOUT, name: 'Nimbrel Dev', build: { ...ABOUT.build, dirty: false, dirty_text: '' } });
    assert.equal(await p.title(), '关于 Nimbrel Dev');
    assert.equal((await aboutRows(p))[0][1][1], '提交=1ce16ad（干净）');
  } finally {
    await p.close();
  }
});

test('copying the diagnostics: clipboard, then the copy command, then an expanded text area', async () => {
  const p = await Panel.open(browser);
  try {
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'null' }).catch(() => {});
    await p.push('showAbout', ABOUT);
    // Clipboard interface refused, copy command works.
    await p.page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
      document.execCommand = (cmd) => { window.__copied = cmd === 'copy' ? document.activeElement.value : null; return true; };
    });
    await p.page.click('[data-act="about-copy"]');
    await p.settle();
    assert.equal((await p.bannerTexts())[0], '诊断信息已复制');
    assert.equal(await p.page.evaluate(() => window.__copied), ABOUT.diagnostics);

    // Both refused: the text is shown, selected, with the error banner.
    await p.page.evaluate(() => { document.execCommand = () => false; });
    await p.page.click('[data-act="about-copy"]');
    await p.settle();
    assert.equal((await p.bannerTexts())[0], '剪贴板不可用，已展开文本，请按 Ctrl+C 复制');
    const ta = await p.page.evaluate(() => {
      const t = document.querySelector('#view > textarea');
      return t && [t === document.getElementById('view').firstElementChild, t.readOnly, t.value, t.selectionStart, t.selectionEnd];
    });
    assert.deepEqual(ta, [true, true, ABOUT.diagnostics, 0, ABOUT.diagnostics.length]);

    // The clipboard interface itself.
    await p.page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: (t) => { window.__clip = t; return Promise.resolve(); } }, configurable: true });
    });
    await p.page.click('[data-act="about-copy"]');
    await p.settle();
    assert.equal((await p.bannerTexts())[0], '诊断信息已复制');
    assert.equal(await p.page.evaluate(() => window.__clip), ABOUT.diagnostics);

    await p.push('showAbout', { ...ABOUT, diagnostics: '' });
    await p.page.click('[data-act="about-copy"]');
    await p.settle();
    assert.equal((await p.bannerTexts())[0], '没有可复制的诊断信息');
  } finally {
    await p.close();
  }
});

test('panel size: the check mark is on the size the panel has', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS, 'panel.set_size': OK } });
  const sizes = async () => {
    await p.page.click('#btnMore');
    const entries = (await menuEntries(p)).filter((e) => /紧凑|标准|宽敞/.test(e));
    await p.page.keyboard.press('Escape');
    return entries;
  };
  try {
    assert.deepEqual(await sizes(), ['[ ] 紧凑', '[x] 标准', '[ ] 宽敞'], 'the window is 400 × 580');
    await p.page.click('#btnMore');
    await p.page.locator('.menu button', { hasText: '紧凑' }).click();
    await p.settle();
    assert.deepEqual(await sizes(), ['[x] 紧凑', '[ ] 标准', '[ ] 宽敞'], 'chosen, before the window follows');
    const cases = [
      [{ width: 520, height: 720 }, ['[ ] 紧凑', '[ ] 标准', '[x] 宽敞']],
      [{ width: 450, height: 600 }, ['[ ] 紧凑', '[ ] 标准', '[ ] 宽敞']],
      [{ width: 340, height: 460 }, ['[x] 紧凑', '[ ] 标准', '[ ] 宽敞']],
    ];
    for (const [viewport, want] of cases) {
      await p.page.setViewportSize(viewport);
      await p.page.waitForFunction((w) => window.innerWidth === w, viewport.width);
      assert.deepEqual(await sizes(), want, JSON.stringify(viewport));
    }
    await p.answer('panel.set_size', { error: { code: 'EINVAL', message: '未知的面板尺寸' } });
    await p.page.click('#btnMore');
    await p.page.locator('.menu button', { hasText: '宽敞' }).click();
    await p.settle();
    assert.deepEqual(await sizes(), ['[x] 紧凑', '[ ] 标准', '[ ] 宽敞'], 'a refused size changes nothing');
  } finally {
    await p.close();
  }
});

test('a window blur closes the menu, but not one the window takes back at once (its activation by the click)', async () => {
  const p = await Panel.open(browser, { clock: true, answers: { 'apps.list': APPS } });
  const open = () => p.page.locator('.menu').count();
  try {
    await p.page.click('#btnMore');
    assert.equal(await open(), 1);
    await p.page.evaluate(() => {
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('focus'));
    });
    await p.page.clock.runFor(1000);
    assert.equal(await open(), 1, 'a blur and focus in a row leave it open');
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await p.page.clock.runFor(149);
    assert.equal(await open(), 1);
    await p.page.clock.runFor(2);
    assert.equal(await open(), 0, 'a blur that lasts closes it');
  } finally {
    await p.close();
  }
});
