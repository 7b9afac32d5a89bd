import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, app, permView, download } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const OK = { ok: { ok: true } };
const APPS = { ok: { apps: [app({ app_id: 'a1', name: 'Music' }), app({ app_id: 'a2', name: 'Notes', origin: 'https://notes.example' })] } };

async function openPerms(p, name = 'Music') {
  await p.page.locator(`#grid .tile[data-tip^="${name}"]`).click({ button: 'right' });
  await p.page.locator('.menu button', { hasText: '权限与目录' }).click();
  await p.settle();
}

async function families(p) {
  return p.page.locator('#fams section').evaluateAll((secs) => secs.map((s) => ({
    head: s.querySelector('h3').innerText,
    rows: [...s.querySelectorAll('.row')].map((r) => [
      r.querySelector('.title').innerText.replace(/\s+/g, ' '),
      r.querySelector('.sw').getAttribute('aria-checked') === 'true',
      r.querySelector('.sw').classList.contains('locked'),
    ]),
    fold: s.querySelector('.fold') ? s.querySelector('.fold span').innerText : null,
  })));
}

test('families: badges, baseline/declared/undeclared rows, folding and unfolding per app and family', async () => {
  const view = permView({ declared: ['fs.dir.request', 'net.fetch'], granted: ['net.fetch'] });
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS, 'apps.perms': { ok: view }, 'apps.check_update': { ok: { status: 'fetching' } } } });
  try {
    await openPerms(p);
    assert.equal(await p.title(), 'Music');
    assert.deepEqual(await p.texts('#view > .card:first-child .kv'), ['来源\nhttps://music.example', '启动地址\nhttps://music.example/', '状态\n未运行']);
    const fams = await families(p);
    assert.deepEqual(fams.map((f) => f.head.replace(/\s+/g, ' ')), [
      '文件与目录 已生效 1/3', '窗口与浮层 已生效 1/4', '网络 已生效 1/2', '快捷键 已生效 0/1', '系统（通知 / 剪贴板） 已生效 1/3', '本机扩展 已生效 0/1',
    ]);
    assert.deepEqual(fams[0].rows, [
      ['fs.own 基线', true, true], ['fs.dir.request 已声明', false, false],
    ]);
    assert.equal(fams[0].fold, '还有 1 项未在 manifest 声明（不能开启）');
    assert.deepEqual(fams[2].rows, [['net.fetch 已声明', true, false]]);
    // A family made only of undeclared permissions: 0 granted and the unfold row.
    assert.deepEqual(fams[3].rows, []);
    assert.equal(fams[3].fold, '还有 1 项未在 manifest 声明（不能开启）');
    // svc is never folded and carries its note.
    assert.deepEqual(fams[5].rows, [['svc.local 未声明', false, true]]);
    assert.equal(fams[5].fold, null);
    assert.equal(await p.page.locator('#fams section[data-fam="svc"] .note').innerText(),
      '这一族会在你机器上运行应用自带的程序：壳只负责启动与转发，可执行文件由你在系统文件框里选定，壳记住确认过的启动参数。');
    // 1 file + 3 window + 1 net + 1 input + 2 system folded
    assert.equal(await p.page.locator('#undecl .banner.info').innerText(),
      '有 8 项权限还没在应用的 manifest 里声明（灰色、不能开）。先让应用更新：检查 manifest 更新');

    await p.page.locator('#fams section[data-fam="input"] .fold button').click();
    const after1 = await families(p);
    assert.deepEqual(after1[3].rows, [['hotkey.global 未声明', false, true]]);
    assert.equal(after1[3].fold, null);
    assert.match(await p.page.locator('#undecl').innerText(), /^有 7 项权限/);

    // Locked switches do nothing.
    await p.page.locator('#fams .sw[data-perm="fs.own"]').click({ force: true });
    await p.page.locator('#fams .sw[data-perm="hotkey.global"]').click({ force: true });
    assert.equal((await p.calls('apps.set_perm')).length, 0);

    await p.page.click('#undecl button');
    await p.settle();
    assert.deepEqual((await p.calls('apps.check_update')).map((c) => c.args), [{ app_id: 'a1' }]);
    assert.equal((await p.bannerTexts())[0], '正在检查 manifest 更新…');

    // Unfolding is remembered for this app and family only.
    await p.page.keyboard.press('Escape');
    await openPerms(p);
    assert.equal((await families(p))[3].fold, null);
    await p.answer('apps.perms', { ok: { ...view, app: { ...view.app, app_id: 'a2', name: 'Notes' } } });
    await p.page.keyboard.press('Escape');
    await openPerms(p, 'Notes');
    assert.equal((await families(p))[3].fold, '还有 1 项未在 manifest 声明（不能开启）');
  } finally {
    await p.close();
  }
});

test('toggling a declared switch calls apps.set_perm, flips on success, reloads the boxes for some permissions', async () => {
  const view = permView({ declared: ['notify', 'hotkey.global'], granted: [] });
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS, 'apps.perms': { ok: view }, 'apps.set_perm': OK } });
  try {
    await openPerms(p);
    await p.clearCalls();
    await p.page.locator('#fams .sw[data-perm="notify"]').click();
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [['apps.set_perm', { app_id: 'a1', perm: 'notify', granted: true }]]);
    assert.equal(await p.page.getAttribute('#fams .sw[data-perm="notify"]', 'aria-checked'), 'true');
    assert.match(await p.page.locator('#fams section[data-fam="system"] h3').innerText(), /已生效 2\/3/);

    // hotkey.global changes what the hotkey box shows: the view is reloaded.
    await p.clearCalls();
    await p.answer('apps.perms', { ok: permView({ declared: ['notify', 'hotkey.global'], granted: ['notify', 'hotkey.global'],
      over: { hotkeys: [{ binding_id: 'b1', accelerator: 'Ctrl+Alt+P', action: 'play_pause', title: null, enabled: true, registered: true }] } }) });
    await p.page.locator('#fams .sw[data-perm="hotkey.global"]').focus();
    await p.page.keyboard.press('Space');
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['apps.set_perm', 'apps.perms']);
    assert.equal(await p.page.locator('#boxHk .row .title').innerText(), 'Ctrl+Alt+P\n已注册');

    // Refused: the banner shows and the switch stays.
    await p.answer('apps.set_perm', { error: { code: 'EIO', message: '权限未在 manifest 中声明，无法授予: notify' } });
    await p.page.locator('#fams .sw[data-perm="notify"]').click();
    await p.settle();
    assert.equal((await p.bannerTexts())[0], '权限未在 manifest 中声明，无法授予: notify');
    assert.equal(await p.page.getAttribute('#fams .sw[data-perm="notify"]', 'aria-checked'), 'true');
  } finally {
    await p.close();
  }
});

test('boxes: directories, overlays, hotkeys, hosts, kinds, services, cache; actions reload', async () => {
  const view = permView({
    declared: ['fs.dir.request'], granted: ['fs.dir.request'],
    over: {
      running: true, cache_bytes: 1536,
      app: { app_id: 'a1', name: 'Music', origin: 'https://music.example', start_url: 'https://music.example/', declared_perms: [], declared_hosts: ['api.music.example', '*.cdn.example'] },
      dirs: [
        { grant_id: 'g1', label: 'a1', mode: 'rw', source: 'own', root_kind: 'data_root', display_path: '/data/apps/a1/data', stale: false },
        { grant_id: 'g2', label: 'music', mode: 'ro', source: 'request', root_kind: 'data_root', display_path: '/data/shared/music', stale: false },
        { grant_id: 'g3', label: 'Music <Lib>', mode: 'rw', source: 'external', root_kind: 'external', display_path: null, stale: true },
      ],
      windows: [
        { window_id: 'main', name: 'main', visible: true, click_through: false, topmost: false },
        { window_id: 'overlay:lyrics', name: 'lyrics', visible: true, click_through: true, topmost: true },
      ],
      hotkeys: [
        { binding_id: 'b1', accelerator: 'Ctrl+Alt+P', action: 'play_pause', title: '播放', enabled: true, registered: true },
        { binding_id: 'b2', accelerator: 'Ctrl+Alt+X', action: 'custom_thing', title: null, enabled: true, registered: false },
      ],
      net_hosts: [{ host: '192.168.1.5', port: 8080, scheme: 'http', approved_at: 1 }],
      net_types: [{ kind: '*', approved_at: 1 }, { kind: 'archive', approved_at: 2 }, { kind: 'other', approved_at: 3 }],
      services: [{ id: 'engine', installed: true, running: true, approved_at: 1 }, { id: 'cache', installed: true, running: false, approved_at: 2 }],
    },
  });
  const p = await Panel.open(browser, { answers: {
    'apps.list': APPS, 'apps.perms': { ok: view }, 'apps.check_dir': { ok: { ok: false, stale: true, root_kind: 'external' } },
    'apps.remove_dir': OK, 'apps.add_dir': { ok: { grant_id: 'g9' } }, 'win.control': OK, 'apps.unbind_hotkey': { ok: { ok: true } },
    'apps.bind_hotkey': { ok: { binding_id: 'b3' } }, 'apps.net_revoke': OK, 'apps.net_type_revoke': OK,
    'svc.panel_stop': { ok: { stopped: true } }, 'svc.panel_forget': { ok: { forgotten: true, stopped: false } },
    'apps.cache_clear': { ok: { ok: true, deferred: true } }, 'apps.revoke_all': OK,
  } });
  try {
    await openPerms(p);
    assert.equal(await p.page.locator('#view > .card:first-child .kv').nth(2).innerText(), '状态\n运行中');
    assert.deepEqual(await p.texts('#view section h3:not(#fams h3)').then((t) => t.slice(-7)), [
      '目录授权（Data Root 内 + 用户选择的外部目录）', '浮层窗口（桌面歌词等）', '全局快捷键（关闭应用即失效）', '网络主机与下载类型',
      '应用扩展（本机，端口由壳分配）', '下载（进行中 / 失败；已完成可展开）', '缓存',
    ]);
    assert.deepEqual(await p.texts('#boxDirs .row'), [
      'a1\n自有\nrw\n/data/apps/a1/data', 'music\n申请\nro\n/data/shared/music\n撤销', 'Music <Lib>\n外部\nrw\n目录已失效\n重新检查\n撤销',
    ]);
    assert.deepEqual(await p.texts('#boxWin .row'), ['lyrics\n已穿透（不可点击）\n置顶\noverlay:lyrics\n切换穿透\n关闭']);
    assert.deepEqual(await p.texts('#boxHk .row'), ['Ctrl+Alt+P\n已注册\n播放 / 暂停 · 播放\n移除', 'Ctrl+Alt+X\n未注册\ncustom_thing\n移除']);
    assert.deepEqual(await p.texts('#hkAct option'), ['播放 / 暂停', '下一首', '上一首', '音量 +', '音量 -', '静音', '桌面歌词', '唤出窗口']);
    assert.equal(await p.page.locator('#boxNet').innerText(), [
      'manifest 声明（只读）：api.music.example、*.cdn.example', 'http://192.168.1.5:8080\n已批准\n撤销',
      '下载类型：音频 / 视频 / 图片 / PDF / 文本默认允许；压缩包与其它文件需要应用申请、你确认后才可下载。',
      '任意非可执行文件\n已批准\n撤销', '压缩包（zip/rar/7z/tar/gz…）\n已批准\n撤销', '其它非可执行文件\n已批准\n撤销',
    ].join('\n'));
    assert.deepEqual(await p.texts('#boxSvc .row .title'), ['engine\n运行中', 'cache\n已确认，未启动']);
    assert.equal(await p.page.locator('#boxSvc .row').nth(1).locator('[data-act="svc-stop"]').isDisabled(), true);
    assert.equal(await p.page.locator('#boxCache').innerText(), '缓存占用\n2 KB\n（只统计 apps/<app_id>/data/cache）\n清理');

    const actions = [
      ['#boxDirs .row >> nth=2 >> text=重新检查', 'apps.check_dir', { grant_id: 'g3' }, '目录已失效，请让应用重新选择'],
      ['#boxDirs .row >> nth=1 >> text=撤销', 'apps.remove_dir', { grant_id: 'g2' }],
      ['#boxWin [data-act="win-ct"]', 'win.control', { app_id: 'a1', window_id: 'overlay:lyrics', action: 'toggle_click_through' }],
      ['#boxWin [data-act="win-close"]', 'win.control', { app_id: 'a1', window_id: 'overlay:lyrics', action: 'close' }],
      ['#boxHk .row >> nth=1 >> text=移除', 'apps.unbind_hotkey', { app_id: 'a1', binding_id: 'b2' }],
      ['#boxNet [data-act="net-del"]', 'apps.net_revoke', { app_id: 'a1', host: '192.168.1.5', port: 8080, scheme: 'http' }],
      ['#boxNet [data-act="type-del"] >> nth=1', 'apps.net_type_revoke', { app_id: 'a1', kind: 'archive' }],
      ['#boxSvc [data-act="svc-stop"] >> nth=0', 'svc.panel_stop', { app_id: 'a1', id: 'engine' }, '已停止；应用下次使用会自动重新拉起'],
      ['#boxCache button', 'apps.cache_clear', { app_id: 'a1' }, '应用正在运行，已请求它自己清理缓存。'],
    ];
    for (const [sel, cmd, args, info] of actions) {
      await p.clearCalls();
      await p.page.locator(sel).click();
      await p.settle();
      assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [[cmd, args], ['apps.perms', { app_id: 'a1' }]], cmd);
      if (info) assert.equal((await p.bannerTexts())[0], info, cmd);
    }

    // Adding: trimmed, empty does nothing.
    await p.clearCalls();
    await p.page.fill('#pdSlug', '  ');
    await p.page.click('[data-act="pd-add"]');
    await p.page.fill('#pdSlug', ' covers ');
    await p.page.press('#pdSlug', 'Enter');
    await p.page.fill('#hkAcc', ' Ctrl+Alt+N ');
    await p.page.selectOption('#hkAct', 'next');
    await p.page.click('[data-act="hk-add"]');
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
      ['apps.add_dir', { app_id: 'a1', slug: 'covers', mode: 'rw' }], ['apps.perms', { app_id: 'a1' }],
      ['apps.bind_hotkey', { app_id: 'a1', accelerator: 'Ctrl+Alt+N', action: 'next' }], ['apps.perms', { app_id: 'a1' }],
    ]);
    assert.equal(await p.page.getAttribute('#pdSlug', 'placeholder'), '新共享目录名，如 music');
    assert.equal(await p.page.getAttribute('#hkAcc', 'placeholder'), '如 Ctrl+Alt+Space');

    // Confirmed actions: cancel sends nothing, confirm sends the command.
    for (const [sel, text, cmd, args, info] of [
      ['#boxSvc [data-act="svc-forget"] >> nth=1', '忘记扩展「cache」？\n会停止进程并删除壳里的确认记录（不会删除程序本身）；应用下次使用需要你重新确认。',
        'svc.panel_forget', { app_id: 'a1', id: 'cache' }, '已忘记扩展：cache'],
      ['[data-act="revoke-all"]', '撤销该应用全部期望权限、外部/申请目录与浮层窗口？', 'apps.revoke_all', { app_id: 'a1' }],
    ]) {
      await p.clearCalls();
      await p.page.locator(sel).click();
      assert.equal(await p.page.locator('.dlg .dlg-text').innerText(), text);
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.locator('.dlg').count(), 0);
      assert.equal(await p.title(), 'Music', 'Escape in the dialog must not leave the view');
      await p.page.locator(sel).click();
      await p.page.locator('.dlg button', { hasText: '确定' }).click();
      await p.settle();
      assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [[cmd, args], ['apps.perms', { app_id: 'a1' }]], cmd);
      if (info) assert.equal((await p.bannerTexts())[0], info);
    }
  } finally {
    await p.close();
  }
});

test('empty boxes show their notes; a failing reload is silent', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS, 'apps.perms': { ok: permView() }, 'apps.cache_clear': { ok: { ok: true, deferred: false } } } });
  try {
    await openPerms(p);
    assert.equal(await p.page.locator('#boxDirs').innerText(), '还没有目录授权');
    assert.equal(await p.page.locator('#boxWin').innerText(), '没有浮层窗口。应用申请桌面歌词窗后会出现在这里，可从这里关闭或收回穿透态。');
    assert.equal(await p.page.locator('#boxHk > .note').innerText(), '还没有全局快捷键');
    assert.match(await p.page.locator('#boxNet').innerText(), /^manifest 声明（只读）：无\n还没有运行时批准的主机。应用访问私有地址时会请求你确认；你也可以在应用设置里重新发起。\n下载类型：.*\n还没有额外类型批准。$/);
    assert.equal(await p.page.locator('#boxSvc').innerText(), '这个应用没有本机扩展。应用自带扩展时（例如本机缓存/本地引擎），会在这里显示状态。');
    assert.equal(await p.page.locator('#boxDl').innerText(), '还没有下载记录。');
    assert.match(await p.page.locator('#boxCache').innerText(), /^缓存占用\n0 B\n/);
    assert.equal(await p.page.locator('#undecl').innerText(), '有 10 项权限还没在应用的 manifest 里声明（灰色、不能开）。先让应用更新：检查 manifest 更新');

    await p.answer('apps.perms', { error: { code: 'EIO', message: 'reload failed' } });
    await p.page.click('#boxCache button');
    await p.settle();
    assert.deepEqual(await p.bannerTexts(), ['缓存已清理。']);
    assert.equal(await p.title(), 'Music');
  } finally {
    await p.close();
  }
});

test('downloads: finished ones fold behind a count row; details, badges, buttons and onDownloads', async () => {
  const unfinished = [
    download({ download_id: 'r1', rel_path: 'music/a/live.flac', status: 'running', received: 1048576, total: 5242880, size: null, resumable: false, sha8: null }),
    download({ download_id: 'p1', rel_path: 'paused.mp3', status: 'paused', received: 512, total: null, size: null, resumable: true, sha8: null, kind: null }),
    download({ download_id: 'f1', rel_path: 'x/bad.zip', status: 'failed', size: null, kind: 'archive', sha8: null, error: '连接被重置' }),
  ];
  const finished = Array.from({ length: 100 }, (_, i) => download({ download_id: 'f' + (i + 100), rel_path: `music/song${i}.mp3`, size: 1073741824 * 2 }));
  const view = permView({ over: { downloads: [...unfinished, ...finished] } });
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS, 'apps.perms': { ok: view }, 'dl.reveal': OK, 'dl.delete': OK } });
  try {
    await openPerms(p);
    assert.deepEqual(await p.texts('#boxDl .row'), [
      'live.flac\n下载中\ncdn.example · 1.0 MB / 5.0 MB · audio\n删除',
      'paused.mp3\n已暂停（可续传）\ncdn.example · 512 B / — · 可续传\n删除',
      'bad.zip\n失败\ncdn.example · — · archive · 连接被重置\n删除',
    ]);
    assert.equal(await p.page.locator('#boxDl .fold').innerText(), '已完成 100 条（记录只保留 24 小时；文件按目录授权管理，可在应用里查看）\n展开');
    await p.page.click('#boxDl .fold button');
    assert.equal(await p.page.locator('#boxDl .row').count(), 103);
    assert.equal(await p.page.locator('#boxDl .fold button').innerText(), '收起');
    assert.equal(await p.page.locator('#boxDl .row').nth(3).innerText(), 'song0.mp3\n完成\ncdn.example · 2.0 GB · audio · #abcdef12\n定位\n删除');

    await p.clearCalls();
    await p.page.locator('#boxDl .row').nth(3).locator('text=定位').click();
    await p.page.locator('#boxDl .row').nth(0).locator('text=删除').click();
    assert.equal(await p.page.locator('.dlg .dlg-text').innerText(), '删除这条下载记录及其文件？');
    await p.page.locator('.dlg button', { hasText: '确定' }).click();
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
      ['dl.reveal', { app_id: 'a1', download_id: 'f100' }], ['dl.delete', { app_id: 'a1', download_id: 'r1' }], ['apps.perms', { app_id: 'a1' }],
    ]);
    await p.page.click('#boxDl .fold button');
    assert.equal(await p.page.locator('#boxDl .row').count(), 3);

    // A download state change redraws only the download box.
    await p.answer('apps.downloads', { ok: { downloads: [download({ rel_path: 'new.ogg', status: 'cancelled', size: 100, sha8: null })] } });
    await p.page.fill('#pdSlug', 'typed');
    await p.clearCalls();
    await p.push('onDownloads');
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [['apps.downloads', { app_id: 'a1' }]]);
    assert.deepEqual(await p.texts('#boxDl .row'), ['new.ogg\n已取消\ncdn.example · 100 B · audio\n删除']);
    assert.equal(await p.page.inputValue('#pdSlug'), 'typed');

    // Best effort: a failing refresh only warns.
    await p.answer('apps.downloads', { error: { code: 'EIO', message: 'gone' } });
    await p.push('onDownloads');
    await p.settle();
    assert.equal(await p.page.locator('#banners .banner.error').count(), 0);
    assert.ok((await p.warnings()).some((w) => w.startsWith('[nimbrel]') && w.includes('gone')));
  } finally {
    await p.close();
  }
});

test('views whose commands are missing show the shell error and no data', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': APPS } });
  try {
    await openPerms(p);
    assert.deepEqual(await p.bannerTexts(), ['未知命令: apps.perms']);
    assert.equal(await p.title(), 'Music');
    assert.equal(await p.page.locator('#view').innerText(), '');
    await p.push('onDownloads');
    await p.settle();
    assert.equal((await p.calls('apps.downloads')).length, 0);
  } finally {
    await p.close();
  }
});
