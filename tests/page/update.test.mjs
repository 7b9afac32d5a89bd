import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, preview } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const UPDATE = preview({
  name: 'Music', declared_perms: ['fs.dir.request', 'net.fetch', 'win.overlay', 'notify'],
  added_perms: ['win.overlay', 'notify'], removed_perms: ['clipboard'],
  added_hosts: ['api.music.example'], removed_hosts: [], net_hosts: ['api.music.example', 'cdn.music.example'],
});

async function states(p) {
  return p.page.locator('#view .sw').evaluateAll((els) => els.map((e) => [e.getAttribute('data-perm'), e.getAttribute('aria-checked') === 'true']));
}

test('update view: banner, difference rows, "新增" badges and switches ON exactly when granted', async () => {
  // notify is new but was granted earlier (a leftover grant): it starts ON all the same.
  const p = await Panel.open(browser, { answers: { 'install.commit': { pending: true } } });
  try {
    await p.push('onUpdateAvailable', UPDATE, 'a1', ['window.render', 'fs.own', 'kv', 'net.fetch', 'notify']);
    assert.equal(await p.title(), '更新应用');
    assert.equal(await p.page.locator('#view .banner.info').innerText(), '该应用的 manifest 声明了新的权限，需要你重新确认。');
    assert.deepEqual(await p.texts('#view .card .kv'), [
      '应用\nMusic', '来源\nhttps://music.example', 'Manifest\nhttps://music.example/manifest.json',
      '新增权限\nwin.overlay、notify', '移除权限\nclipboard', '新增出网主机\napi.music.example',
    ]);
    assert.deepEqual(await p.texts('#view section h3'), ['出网白名单（manifest 声明）', '批准权限（仅可批准 manifest 已声明的）']);
    assert.equal(await p.page.locator('#view section').first().locator('.card').innerText(), 'api.music.example、cdn.music.example');
    assert.deepEqual(await states(p), [['fs.dir.request', false], ['net.fetch', true], ['win.overlay', false], ['notify', true]]);
    const titles = await p.texts('#view .row .title');
    assert.deepEqual(titles, ['fs.dir.request', 'net.fetch', 'win.overlay\n新增', 'notify\n新增']);
    assert.equal(await p.page.locator('#view .badge.new').first().innerText(), '新增');

    await p.page.locator('#view .sw[data-perm="win.overlay"]').click();
    await p.page.locator('#view .sw[data-perm="net.fetch"]').click();
    await p.page.click('#updGo');
    await p.settle();
    assert.deepEqual((await p.calls('install.commit')).map((c) => c.args), [{ approved: ['win.overlay', 'notify'] }]);
    assert.equal(await p.page.isDisabled('#updGo'), true);
  } finally {
    await p.close();
  }
});

test('update view without declared permissions, rejected commit, and "暂不更新"', async () => {
  const p = await Panel.open(browser, { answers: { 'install.commit': { error: { code: 'EIO', message: 'disk I/O error' } } } });
  try {
    await p.push('onUpdateAvailable', preview({ declared_perms: [], removed_perms: ['notify'], net_hosts: [] }), 'a1', []);
    assert.deepEqual(await p.texts('#view .card .kv'), [
      '应用\nMusic', '来源\nhttps://music.example', 'Manifest\nhttps://music.example/manifest.json', '移除权限\nnotify',
    ]);
    assert.deepEqual(await p.texts('#view section h3'), ['批准权限（仅可批准 manifest 已声明的）']);
    assert.equal(await p.page.locator('#view section .note').innerText(), '该应用未声明任何期望权限。');
    await p.page.click('#updGo');
    await p.settle();
    assert.deepEqual(await p.bannerTexts(), ['disk I/O error']);
    assert.equal(await p.page.isDisabled('#updGo'), false);

    await p.page.locator('#view [data-act="inst-cancel"]').click();
    await p.settle();
    assert.equal(await p.page.locator('#view [data-act="inst-cancel"]').count(), 0);
    assert.equal((await p.calls('install.cancel')).length, 1);
    assert.equal(await p.page.locator('#grid').count(), 1);
  } finally {
    await p.close();
  }
});

test('update outcomes: none, updated and error', async () => {
  const p = await Panel.open(browser);
  try {
    const cases = [
      ['onUpdateNone', [], '已是最新 manifest，无权限变化。', 'info'],
      ['onUpdated', [], '应用信息已更新。', 'info'],
      ['onUpdateError', ['manifest 的 origin 已变化，需卸载后重新安装'], 'manifest 的 origin 已变化，需卸载后重新安装', 'error'],
    ];
    for (const [name, args, text, kind] of cases) {
      await p.push('onUpdateAvailable', UPDATE, 'a1', []);
      await p.clearCalls();
      await p.push(name, ...args);
      await p.settle();
      assert.equal(await p.page.locator(`#banners .banner.${kind}`).first().innerText(), text, name);
      if (kind === 'info') {
        assert.equal(await p.page.locator('#grid').count(), 1, name);
        assert.deepEqual((await p.calls()).map((c) => c.cmd), ['apps.list'], name);
      }
    }
  } finally {
    await p.close();
  }
});
