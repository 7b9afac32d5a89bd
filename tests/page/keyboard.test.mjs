import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, app } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// 400 px wide: four columns, so the add tile and a1..a3 fill row 1, a4..a6 row 2.
const SIX = { ok: { apps: [1, 2, 3, 4, 5, 6].map((i) => app({ app_id: 'a' + i, name: 'App' + i, origin: `https://a${i}.example`, running: i === 1 })) } };

async function focused(p) {
  return p.page.evaluate(() => {
    const e = document.activeElement;
    if (e.id) return '#' + e.id;
    if (e.classList.contains('add')) return 'add';
    return e.classList.contains('tile') ? e.querySelector('.nm').textContent : e.tagName;
  });
}

test('arrow keys move between tiles by direction and distance; Enter and Space open', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': SIX, 'apps.open': { ok: { ok: true } } } });
  try {
    const cols = await p.page.locator('#grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    assert.equal(cols, 4);
    await p.page.focus('#search');
    await p.page.keyboard.press('ArrowDown');
    assert.equal(await focused(p), 'add');
    const moves = [
      ['ArrowRight', 'App1'], ['ArrowDown', 'App5'], ['ArrowRight', 'App6'],
      ['ArrowRight', 'App3'], // nothing right of App6 in its row: up-right to App3
      ['ArrowDown', 'App6'], // the smallest sideways distance beats App4 and App5
      ['ArrowLeft', 'App5'], ['ArrowLeft', 'App4'],
      ['ArrowLeft', 'App4'], // nothing to the left: focus stays
      ['ArrowUp', 'add'], ['ArrowUp', '#search'],
    ];
    for (const [key, want] of moves) {
      await p.page.keyboard.press(key);
      assert.equal(await focused(p), want, key + ' -> ' + want);
    }
    await p.page.keyboard.press('ArrowDown');
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('Space');
    await p.settle();
    assert.deepEqual((await p.calls('apps.open')).map((c) => c.args.app_id), ['a2', 'a3']);
    // The redraw after opening keeps the focus on the tile.
    assert.equal(await focused(p), 'App3');

    // Enter in the search field opens the first visible app; Enter on the add tile installs.
    await p.page.fill('#search', 'app4');
    await p.page.press('#search', 'Enter');
    await p.settle();
    assert.deepEqual((await p.calls('apps.open')).map((c) => c.args.app_id), ['a2', 'a3', 'a4']);
    await p.page.press('#search', 'ArrowDown');
    await p.page.keyboard.press('Enter');
    assert.equal(await p.title(), '安装应用');
  } finally {
    await p.close();
  }
});

test('Escape: menu first, then back to the list (with install.cancel except from about), then search, then hide', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': SIX, 'apps.perms': { error: { code: 'EIO', message: 'x' } } } });
  try {
    const steps = [];
    const esc = async () => { await p.clearCalls(); await p.page.keyboard.press('Escape'); await p.settle(); return (await p.calls()).map((c) => c.cmd); };

    await p.page.locator('#grid .tile').nth(2).click({ button: 'right' });
    assert.equal(await p.page.locator('.menu').count(), 1);
    steps.push(['menu', await esc(), await p.page.locator('.menu').count()]);

    await p.push('startInstall');
    steps.push(['install', await esc(), await p.page.locator('#grid').count()]);
    await p.push('onUpdateAvailable', { name: 'x', declared_perms: [] }, 'a1', []);
    steps.push(['update', await esc(), await p.page.locator('#grid').count()]);
    await p.push('showAbout', { name: 'Nimbrel' });
    steps.push(['about', await esc(), await p.page.locator('#grid').count()]);
    await p.page.locator('#grid .tile').nth(1).click({ button: 'right' });
    await p.page.locator('.menu button', { hasText: '权限与目录' }).click();
    await p.settle();
    steps.push(['perms', await esc(), await p.page.locator('#grid').count()]);

    await p.page.fill('#search', 'app');
    steps.push(['search', await esc(), (await p.page.inputValue('#search')).length]);
    steps.push(['empty search', await esc(), 0]);
    await p.page.fill('#search', 'app');
    await p.page.locator('#grid .tile').first().focus();
    steps.push(['search not focused', await esc(), (await p.page.inputValue('#search')).length]);

    assert.deepEqual(steps, [
      ['menu', [], 0],
      ['install', ['install.cancel'], 1],
      ['update', ['install.cancel'], 1],
      ['about', [], 1],
      ['perms', ['install.cancel'], 1],
      ['search', [], 0],
      ['empty search', ['panel.hide'], 0],
      ['search not focused', ['panel.hide'], 3],
    ]);
  } finally {
    await p.close();
  }
});

test('Ctrl+F focuses and selects the search in the list; Ctrl+N and Cmd+N open the install view', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': SIX } });
  try {
    await p.page.fill('#search', 'app');
    await p.page.locator('#grid .tile').nth(3).focus();
    await p.page.keyboard.press('Control+f');
    assert.deepEqual(await p.page.evaluate(() => {
      const s = document.activeElement;
      return [s.id, s.selectionStart, s.selectionEnd];
    }), ['search', 0, 3]);

    await p.page.keyboard.press('Control+n');
    assert.equal(await p.title(), '安装应用');
    await p.page.keyboard.press('Control+f');
    assert.equal(await focused(p), '#instUrl', 'outside the list Ctrl+F does nothing');
    await p.page.click('#btnBack');
    await p.page.keyboard.press('Meta+n');
    assert.equal(await p.title(), '安装应用');
    await p.page.click('#btnInstall');
    assert.equal(await p.title(), '安装应用');
  } finally {
    await p.close();
  }
});

test('Shift+F10 and the context-menu key open the app menu at the tile corner plus 8 pixels', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': SIX, 'apps.perms': { pending: true } } });
  try {
    for (const [key, index] of [['Shift+F10', 1], ['ContextMenu', 2]]) {
      const tile = p.page.locator('#grid .tile').nth(index);
      await tile.focus();
      const box = await tile.boundingBox();
      await p.page.keyboard.press(key);
      const menu = p.page.locator('.menu');
      assert.equal(await menu.count(), 1, key);
      const mb = await menu.boundingBox();
      assert.deepEqual([Math.round(mb.x), Math.round(mb.y)], [Math.round(box.x + 8), Math.round(box.y + 8)], key);
      const items = await p.texts('.menu button');
      assert.deepEqual(items, index === 1
        ? ['打开', '权限与目录', '检查 manifest 更新', '结束运行', '卸载…']
        : ['打开', '权限与目录', '检查 manifest 更新', '卸载…'], key);
      assert.equal(await p.page.evaluate(() => document.activeElement.textContent), '打开');
      await p.page.keyboard.press('Escape');
      assert.equal(await menu.count(), 0);
      assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains('tile')), true, 'focus returns to the tile');
    }
    // Arrow keys walk the menu; Enter runs the item.
    await p.page.keyboard.press('Shift+F10');
    await p.page.keyboard.press('ArrowDown');
    await p.page.keyboard.press('Enter');
    assert.equal(await p.title(), 'App2');
    assert.deepEqual((await p.calls('apps.perms')).map((c) => c.args), [{ app_id: 'a2' }]);

    // Elsewhere (the add tile) the shell menu opens.
    await p.page.keyboard.press('Escape');
    await p.page.locator('#grid .tile.add').focus();
    await p.page.keyboard.press('Shift+F10');
    assert.equal(await p.page.locator('.menu button').first().innerText(), '刷新');
  } finally {
    await p.close();
  }
});

test('an install can be done with the keyboard alone', async () => {
  const p = await Panel.open(browser, { answers: { 'install.fetch': { ok: { status: 'fetching' } }, 'install.commit': { pending: true } } });
  try {
    await p.page.keyboard.press('Control+n');
    await p.page.keyboard.type('https://music.example/');
    await p.page.keyboard.press('Enter');
    await p.settle();
    await p.push('onManifest', {
      name: 'Music', origin: 'https://music.example', manifest_url: 'https://music.example/m.json', min_shell_version: null,
      declared_perms: ['fs.dir.request', 'notify'], unknown_perms: [], net_hosts: [], icon: null, descs: {},
      added_perms: [], removed_perms: [], added_hosts: [], removed_hosts: [],
    });
    const tabTo = async (pred, what) => {
      for (let i = 0; i < 30; i++) {
        await p.page.keyboard.press('Tab');
        if (await p.page.evaluate(pred)) return;
      }
      assert.fail('Tab never reached ' + what);
    };
    await tabTo(() => document.activeElement.getAttribute('data-perm') === 'notify', 'the notify switch');
    await p.page.keyboard.press('Space');
    await tabTo(() => document.activeElement.id === 'dirSlug', 'the directory field');
    await p.page.keyboard.type('music');
    await p.page.keyboard.press('Enter');
    await tabTo(() => document.activeElement.id === 'instGo', 'the install button');
    await p.page.keyboard.press('Enter');
    await p.settle();
    assert.deepEqual((await p.calls('install.commit')).map((c) => c.args), [{ approved: ['fs.dir.request'], dirs: [{ slug: 'music', mode: 'rw' }] }]);
  } finally {
    await p.close();
  }
});
