import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, preview } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const FETCHING = { ok: { status: 'fetching' } };

async function openWithPreview(m, answers = {}) {
  const p = await Panel.open(browser, { answers: { 'install.fetch': FETCHING, ...answers } });
  await p.page.click('#btnInstall');
  await p.page.fill('#instUrl', '  https://music.example/  ');
  await p.page.press('#instUrl', 'Enter');
  await p.settle();
  await p.push('onManifest', m);
  return p;
}

async function switchStates(p, root = '#instDetail') {
  return p.page.locator(`${root} .sw`).evaluateAll((els) =>
    els.map((e) => [e.getAttribute('data-perm'), e.getAttribute('aria-checked') === 'true']));
}

test('fetch: trims the URL, shows the spinner, ignores empty input and re-enables on rejection', async () => {
  const p = await Panel.open(browser, { answers: { 'install.fetch': { pending: true } } });
  try {
    await p.page.keyboard.press('Control+n');
    assert.equal(await p.title(), '安装应用');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'instUrl');
    assert.equal(await p.page.locator('#searchRow').isVisible(), false);
    assert.equal(await p.page.locator('#view .hint').innerText(),
      '输入 PWA 的 URL（含 Web App Manifest）。壳只解析 manifest，不会执行应用代码，也不会把应用打包到本地。');
    assert.match(await p.page.getAttribute('#instUrl', 'placeholder'), /^https:\/\//);

    await p.page.fill('#instUrl', '   ');
    await p.page.click('#instFetch');
    assert.equal((await p.calls('install.fetch')).length, 0);

    await p.page.fill('#instUrl', '  music.example/app ');
    await p.page.click('#instFetch');
    await p.settle();
    assert.deepEqual((await p.calls('install.fetch')).map((c) => c.args), [{ url: 'music.example/app' }]);
    assert.equal(await p.page.locator('#instMsg').innerText(), '正在拉取 manifest…');
    assert.equal(await p.page.locator('#instMsg .spin').count(), 1);
    assert.equal(await p.page.isDisabled('#instFetch'), true);

    // Rejected call: message, else code.
    for (const [err, text] of [[{ code: 'EINVAL', message: '仅支持 http/https URL' }, '仅支持 http/https URL'], [{ code: 'EINVAL' }, 'EINVAL']]) {
      await p.answer('install.fetch', { error: err });
      await p.page.evaluate(() => { document.getElementById('instFetch').disabled = false; });
      await p.page.click('#instFetch');
      await p.settle();
      assert.equal((await p.bannerTexts())[0], text);
      assert.equal(await p.page.isDisabled('#instFetch'), false);
    }
  } finally {
    await p.close();
  }
});

test('discovery error shows under the URL field and enables fetching again', async () => {
  const p = await Panel.open(browser, { answers: { 'install.fetch': FETCHING } });
  try {
    await p.push('startInstall');
    await p.page.fill('#instUrl', 'https://nopwa.example/');
    await p.page.press('#instUrl', 'Enter');
    await p.settle();
    await p.push('onInstallError', '该页面未声明 <link rel="manifest">，无法作为 PWA 安装');
    assert.equal(await p.page.locator('#instMsg .banner.error').innerText(), '该页面未声明 <link rel="manifest">，无法作为 PWA 安装');
    assert.equal(await p.page.isDisabled('#instFetch'), false);
  } finally {
    await p.close();
  }
});

test('preview: card, unknown permissions, switches ON, hosts, note; a description cannot inject script', async () => {
  const m = preview({
    name: 'Music <i>Pro</i>', min_shell_version: '0.4',
    declared_perms: ['net.fetch', 'notify'], unknown_perms: ['teleport', 'x<y'], net_hosts: ['api.music.example', '*.cdn.example'],
    descs: { 'net.fetch': '<img src=x onerror="window.__pwned=1">请求', notify: '<script>window.__pwned=2</script>通知' },
  });
  const p = await openWithPreview(m);
  try {
    assert.equal(await p.page.locator('#instMsg').innerText(), '');
    assert.equal(await p.page.locator('#instDetail .app-head .name').innerText(), 'Music <i>Pro</i>');
    assert.equal(await p.page.locator('#instDetail .app-head .sub').innerText(), 'https://music.example');
    assert.deepEqual(await p.texts('#instDetail .card .kv'), ['Manifest\nhttps://music.example/manifest.json', '最低壳版本\n0.4']);
    assert.equal(await p.page.locator('#instDetail .banner.warn').innerText(), '以下权限本版壳不识别，已忽略：teleport、x<y');
    assert.deepEqual(await p.texts('#instDetail section h3'), ['申请权限（可逐项批准）', '出网白名单（manifest 声明）']);
    assert.deepEqual(await switchStates(p), [['net.fetch', true], ['notify', true]]);
    assert.deepEqual(await p.texts('#instDetail .row .desc'), ['<img src=x onerror="window.__pwned=1">请求', '<script>window.__pwned=2</script>通知']);
    assert.equal(await p.page.locator('#instDetail img, #instDetail script').count(), 0);
    assert.equal(await p.page.locator('#instDetail section').nth(1).locator('.card').innerText(), 'api.music.example、*.cdn.example');
    assert.equal(await p.page.locator('#instDetail .card.note').innerText(), '基线权限（免审批）：渲染自己的受控窗口、读写应用私有目录、私域快存。');
    // No fs.dir.request declared: no directory section.
    assert.equal(await p.page.locator('#dirSlug').count(), 0);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await p.close();
  }
});

test('preview without declared permissions shows the baseline note', async () => {
  const p = await openWithPreview(preview({ declared_perms: [] }));
  try {
    assert.equal(await p.page.locator('#instDetail section .note').innerText(), '该应用未声明任何期望权限，将以基线权限运行。');
    assert.equal(await p.page.locator('#instDetail .banner.warn').count(), 0);
    assert.deepEqual(await p.texts('#instDetail .card .kv'), ['Manifest\nhttps://music.example/manifest.json']);
  } finally {
    await p.close();
  }
});

test('switches toggle by click, Space and Enter; commit sends the ON names and the directories', async () => {
  const m = preview({ declared_perms: ['fs.dir.request', 'net.fetch', 'notify'] });
  const p = await openWithPreview(m, { 'install.commit': { pending: true } });
  try {
    const sw = (perm) => p.page.locator(`#instDetail .sw[data-perm="${perm}"]`);
    await sw('notify').click();
    await sw('net.fetch').focus();
    await p.page.keyboard.press('Space');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('Space');
    assert.deepEqual(await switchStates(p), [['fs.dir.request', true], ['net.fetch', false], ['notify', false]]);

    await p.page.fill('#dirSlug', ' music ');
    await p.page.press('#dirSlug', 'Enter');
    await p.page.fill('#dirSlug', 'covers');
    await p.page.click('[data-act="dir-add"]');
    await p.page.locator('[data-act="dir-mode"]').nth(1).click();
    await p.page.click('#instGo');
    await p.settle();
    assert.deepEqual((await p.calls('install.commit')).map((c) => c.args), [{
      approved: ['fs.dir.request'], dirs: [{ slug: 'music', mode: 'rw' }, { slug: 'covers', mode: 'ro' }],
    }]);
    assert.equal(await p.page.isDisabled('#instGo'), true);
  } finally {
    await p.close();
  }
});

test('with fs.dir.request switched off no directories are sent; a rejected commit re-enables the button', async () => {
  const m = preview({ declared_perms: ['fs.dir.request'] });
  const p = await openWithPreview(m, { 'install.commit': { error: { code: 'EIO', message: '该应用已安装' } } });
  try {
    await p.page.fill('#dirSlug', 'music');
    await p.page.press('#dirSlug', 'Enter');
    await p.page.locator('#instDetail .sw[data-perm="fs.dir.request"]').click();
    await p.page.click('#instGo');
    await p.settle();
    assert.deepEqual((await p.calls('install.commit')).map((c) => c.args), [{ approved: [], dirs: [] }]);
    assert.deepEqual(await p.bannerTexts(), ['该应用已安装']);
    assert.equal(await p.page.isDisabled('#instGo'), false);
  } finally {
    await p.close();
  }
});

test('requested directories: the 48-character rule, duplicates, the 8-entry limit, mode and removal', async () => {
  const p = await openWithPreview(preview(), { 'install.commit': { pending: true } });
  try {
    const add = async (name) => { await p.page.fill('#dirSlug', name); await p.page.press('#dirSlug', 'Enter'); };
    const listed = () => p.texts('#dirList .row .title');
    assert.equal(await p.page.getAttribute('#dirSlug', 'placeholder'), '目录名，如 music');
    assert.equal(await p.page.locator('#dirList').innerText(), '尚未申请额外目录。');
    const badName = '目录名仅允许字母、数字、- 和 _（1-48 位）';
    for (const name of ['a'.repeat(49), 'my music', 'my.music', '音乐', 'a/b']) {
      await add(name);
      assert.equal((await p.bannerTexts())[0], badName, name);
      assert.equal(await p.page.inputValue('#dirSlug'), name, 'a rejected name stays in the field');
    }
    assert.equal(await p.page.locator('#dirList .row').count(), 0);
    await add('   ');
    const bannersBefore = (await p.bannerTexts()).length;
    await add('A'.repeat(48));
    await add('Z_a-9');
    await add('Z_a-9'); // duplicate: ignored silently
    assert.equal((await p.bannerTexts()).length, bannersBefore);
    assert.deepEqual(await listed(), ['shared/' + 'A'.repeat(48) + '\nrw', 'shared/Z_a-9\nrw']);
    for (let i = 3; i <= 8; i++) await add('d' + i);
    assert.equal(await p.page.locator('#dirList .row').count(), 8);
    await add('d9');
    assert.equal((await p.bannerTexts())[0], '一次最多申请 8 个目录');
    assert.equal(await p.page.locator('#dirList .row').count(), 8);

    const second = p.page.locator('#dirList .row').nth(1);
    await second.locator('[data-act="dir-mode"]').click();
    assert.equal(await p.page.locator('#dirList .row').nth(1).innerText(), 'shared/Z_a-9\nro\n改读写\n移除');
    await p.page.locator('#dirList .row').nth(1).locator('[data-act="dir-mode"]').click();
    assert.equal(await p.page.locator('#dirList .row').nth(1).innerText(), 'shared/Z_a-9\nrw\n改只读\n移除');
    await p.page.locator('#dirList .row').nth(0).locator('[data-act="dir-del"]').click();
    assert.equal(await p.page.locator('#dirList .row').count(), 7);
    await add('d9');
    assert.equal(await p.page.locator('#dirList .row').count(), 8);
  } finally {
    await p.close();
  }
});

test('leaving the install view cancels; a late preview changes nothing; re-entering clears the preview', async () => {
  const p = await openWithPreview(preview());
  try {
    await p.page.fill('#dirSlug', 'music');
    await p.page.press('#dirSlug', 'Enter');
    await p.page.locator('#instDetail [data-act="inst-cancel"]').click();
    await p.settle();
    assert.equal((await p.calls('install.cancel')).length, 1);
    assert.equal(await p.page.locator('#grid').count(), 1);

    await p.push('onManifest', preview({ name: 'Late' }));
    assert.equal(await p.page.locator('#grid').count(), 1);
    assert.equal(await p.page.locator('#instDetail').count(), 0);

    await p.page.click('#btnInstall');
    assert.equal(await p.page.locator('#instDetail').innerText(), '');
    await p.push('onManifest', preview({ declared_perms: ['fs.dir.request'] }));
    assert.equal(await p.page.locator('#dirList').innerText(), '尚未申请额外目录。');

    // Back button and Escape cancel the same way.
    await p.page.click('#btnBack');
    await p.page.click('#btnInstall');
    await p.page.keyboard.press('Escape');
    await p.settle();
    assert.equal((await p.calls('install.cancel')).length, 3);
    assert.equal(await p.page.locator('#grid').count(), 1);
  } finally {
    await p.close();
  }
});

test('hiding the panel from the install view keeps the pending install', async () => {
  const p = await openWithPreview(preview());
  try {
    await p.clearCalls();
    await p.page.click('#btnHide');
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['panel.hide']);
    assert.equal(await p.title(), '安装应用');
  } finally {
    await p.close();
  }
});

test('onInstalled returns to the list, reloads it and tells the user', async () => {
  const p = await openWithPreview(preview());
  try {
    await p.clearCalls();
    await p.push('onInstalled', 'a1');
    await p.settle();
    assert.equal(await p.page.locator('#grid').count(), 1);
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['apps.list']);
    assert.deepEqual(await p.bannerTexts(), ['应用已安装。']);
  } finally {
    await p.close();
  }
});
