import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, app } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const APPS = [
  app({ app_id: 'a1', name: 'Music Player', origin: 'https://music.example', running: true }),
  app({ app_id: 'a2', name: 'Notes', origin: 'https://notes.example' }),
  app({ app_id: 'a3', name: 'Radio', origin: 'https://stream.music.example:8443' }),
];

async function tileNames(p) {
  return p.texts('#grid .tile:not(.add) .nm');
}

test('search filters by name and origin at once, case-insensitively and trimmed', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': { ok: { apps: APPS } } } });
  try {
    assert.deepEqual(await tileNames(p), ['Music Player', 'Notes', 'Radio']);
    const cases = [
      ['music', ['Music Player', 'Radio']], // Radio matches by its origin only
      ['  NOTES ', ['Notes']],
      [':8443', ['Radio']],
      ['', ['Music Player', 'Notes', 'Radio']],
      ['zzz', []],
    ];
    for (const [q, want] of cases) {
      await p.page.fill('#search', q);
      assert.deepEqual(await tileNames(p), want, `search ${JSON.stringify(q)}`);
      // The add tile always leads the grid.
      assert.equal(await p.page.locator('#grid .tile').first().getAttribute('data-tip'), '安装应用');
    }
    assert.equal(await p.page.locator('.empty').innerText(), '没有匹配「zzz」的应用');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.inputValue('#search'), '');
    assert.deepEqual(await tileNames(p), ['Music Player', 'Notes', 'Radio']);
    assert.equal((await p.calls('panel.hide')).length, 0, 'Escape with a search text must not hide the panel');
  } finally {
    await p.close();
  }
});

test('tiles show tooltip, running dot, icon or glyph, and the statistics', async () => {
  const icon = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const apps = [APPS[0], { ...APPS[1], icon }, APPS[2]];
  const p = await Panel.open(browser, { answers: { 'apps.list': { ok: { apps } } } });
  try {
    const tiles = p.page.locator('#grid .tile:not(.add)');
    assert.equal(await tiles.nth(0).getAttribute('data-tip'), 'Music Player\nhttps://music.example');
    assert.equal(await tiles.nth(0).locator('.dot').getAttribute('data-tip'), '运行中');
    assert.equal(await tiles.nth(1).locator('.dot').count(), 0);
    assert.equal(await tiles.nth(1).locator('img').getAttribute('src'), icon);
    // No icon: a neutral glyph, never the app's initial.
    assert.equal(await tiles.nth(0).locator('.ico svg').count(), 1);
    assert.equal((await tiles.nth(0).locator('.ico').innerText()).trim(), '');
    assert.equal(await p.page.locator('#stats').innerText(), '3 个应用 · 1 个运行中');
    assert.equal(await p.page.locator('#ver').innerText(), 'Nimbrel v0.4.0');
    assert.equal(await p.page.locator('.tile.add .nm').innerText(), '安装应用');
  } finally {
    await p.close();
  }
});

test('without apps the welcome text and statistics show; version is empty until onShow', async () => {
  const p = await Panel.open(browser, { show: false });
  try {
    assert.equal(await p.page.locator('#ver').innerText(), '');
    assert.equal(await p.page.locator('#stats').innerText(), '还没有安装应用');
    assert.deepEqual((await p.page.locator('.empty').innerText()).split('\n'), [
      '欢迎使用 Nimbrel', '点击「安装应用」，用 URL 添加一个 PWA。', '应用只是远程页面，权限逐项审批、卸载零残留。',
    ]);
    // At load the page asks for the list by itself.
    assert.equal((await p.calls('apps.list')).length, 1);
    assert.equal(await p.page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await p.page.title(), 'Nimbrel');
    assert.equal(await p.page.getAttribute('#search', 'placeholder'), '搜索应用…');
    assert.equal(await p.page.getAttribute('#btnInstall', 'data-tip'), '安装应用（Ctrl+N）');
    assert.equal(await p.page.getAttribute('#btnMore', 'data-tip'), '更多（右键也可打开菜单）');
    assert.equal(await p.page.getAttribute('#btnHide', 'data-tip'), '收起面板（Esc）');
  } finally {
    await p.close();
  }
});

test('clicking a tile opens the app and marks it running; a failed open shows the error', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': { ok: { apps: APPS } }, 'apps.open': { ok: { ok: true } } } });
  try {
    await p.page.locator('#grid .tile[data-tip^="Notes"]').click();
    await p.settle();
    assert.deepEqual((await p.calls('apps.open')).map((c) => c.args), [{ app_id: 'a2' }]);
    assert.equal(await p.page.locator('#grid .tile[data-tip^="Notes"] .dot').count(), 1);
    assert.equal(await p.page.locator('#stats').innerText(), '3 个应用 · 2 个运行中');

    await p.answer('apps.open', { error: { code: 'EIO', message: '应用不存在' } });
    await p.page.locator('#grid .tile[data-tip^="Radio"]').click();
    await p.settle();
    assert.deepEqual(await p.bannerTexts(), ['应用不存在']);
    assert.equal(await p.page.locator('#grid .tile[data-tip^="Radio"] .dot').count(), 0);
  } finally {
    await p.close();
  }
});

test('a failed apps.list keeps the previous list; refresh reloads only in the list view', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': { ok: { apps: APPS } } } });
  try {
    await p.answer('apps.list', { error: { code: 'EIO', message: 'database is locked' } });
    await p.push('refresh');
    await p.settle();
    assert.deepEqual(await tileNames(p), ['Music Player', 'Notes', 'Radio']);
    assert.deepEqual(await p.bannerTexts(), ['database is locked']);

    await p.answer('apps.list', { ok: { apps: [APPS[1]] } });
    await p.push('refresh');
    await p.settle();
    assert.deepEqual(await tileNames(p), ['Notes']);
    assert.equal(await p.page.locator('#stats').innerText(), '1 个应用');

    await p.push('startInstall');
    await p.clearCalls();
    await p.push('refresh');
    await p.settle();
    assert.equal((await p.calls('apps.list')).length, 0);
  } finally {
    await p.close();
  }
});

test('onShow returns to an empty list from any view and takes side, theme, version, autostart', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': { ok: { apps: APPS } } } });
  try {
    await p.page.fill('#search', 'notes');
    await p.push('startInstall');
    await p.clearCalls();
    await p.push('onShow', { autostart: true, grips: ['s', 'w', 'e', 'sw', 'se'], side: 'top', theme: 'light', version: '0.4.1' });
    await p.settle();
    assert.equal(await p.page.inputValue('#search'), '');
    assert.deepEqual(await tileNames(p), ['Music Player', 'Notes', 'Radio']);
    assert.equal(await p.page.locator('#subRow').isVisible(), false);
    assert.equal(await p.page.locator('#ver').innerText(), 'Nimbrel v0.4.1');
    assert.equal(await p.page.getAttribute('html', 'data-theme'), 'light');
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['apps.list']);
  } finally {
    await p.close();
  }
});

test('names and origins with markup show as text and run nothing', async () => {
  const evil = [
    app({ app_id: 'x1', name: '<img src=x onerror="window.__pwned=1">Evil & "Co"', origin: "https://e.example/'><script>window.__pwned=2</script>" }),
    app({ app_id: 'x2', name: '<b>bold</b>', origin: 'https://b.example', icon: 'javascript:window.__pwned=3' }),
  ];
  const p = await Panel.open(browser, { answers: { 'apps.list': { ok: { apps: evil } } } });
  try {
    assert.deepEqual(await tileNames(p), ['<img src=x onerror="window.__pwned=1">Evil & "Co"', '<b>bold</b>']);
    assert.equal(await p.page.locator('#grid img, #grid b, #grid script').count(), 0);
    assert.equal(await p.page.locator('#grid .tile').nth(1).getAttribute('data-tip'),
      '<img src=x onerror="window.__pwned=1">Evil & "Co"\nhttps://e.example/\'><script>window.__pwned=2</script>');
    await p.page.fill('#search', '<script');
    assert.equal(await p.page.locator('.empty').count(), 0);
    await p.page.fill('#search', '<i>none</i>');
    assert.equal(await p.page.locator('.empty').innerText(), '没有匹配「<i>none</i>」的应用');
    await p.page.waitForTimeout(50);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await p.close();
  }
});
