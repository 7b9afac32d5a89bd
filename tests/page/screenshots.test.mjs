// Writes a screenshot of every view in both themes (NIMBREL_SCREENSHOT_DIR, default
// screenshots-out/) and checks that CJK text is drawn with a CJK font rather than boxes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, app, preview, permView, download, ABOUT, SHOT_DIR } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

function svgIcon(color, letter) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48"><rect width="48" height="48" rx="10" fill="${color}"/>` +
    `<text x="24" y="32" font-size="22" text-anchor="middle" fill="#fff" font-family="sans-serif">${letter}</text></svg>`;
  return 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64');
}

const APPS = [
  app({ app_id: 'a1', name: '星河音乐', origin: 'https://music.example', icon: svgIcon('#d33a31', '♪'), running: true }),
  app({ app_id: 'a2', name: 'Notes 笔记', origin: 'https://notes.example', icon: svgIcon('#2f9e44', 'N') }),
  app({ app_id: 'a3', name: '电台 Radio with a rather long name', origin: 'https://radio.example' }),
  app({ app_id: 'a4', name: 'Maps', origin: 'https://maps.example', icon: svgIcon('#1c7ed6', 'M'), running: true }),
  app({ app_id: 'a5', name: '<b>Markup</b>', origin: 'https://x.example' }),
];

const PERMS = permView({
  declared: ['fs.dir.request', 'fs.dir.external', 'win.overlay', 'hotkey.global', 'net.fetch', 'net.download'],
  granted: ['fs.dir.request', 'win.overlay', 'hotkey.global', 'net.fetch'],
  over: {
    running: true, cache_bytes: 48 * 1048576 + 123456,
    app: { app_id: 'a1', name: '星河音乐', origin: 'https://music.example', start_url: 'https://music.example/app/start?from=nimbrel', declared_perms: [], declared_hosts: ['api.music.example', '*.cdn.music.example'] },
    dirs: [
      { grant_id: 'g1', label: 'a1', mode: 'rw', source: 'own', root_kind: 'data_root', display_path: '/home/user/Nimbrel/apps/0123456789abcdef/data', stale: false },
      { grant_id: 'g2', label: 'music', mode: 'rw', source: 'request', root_kind: 'data_root', display_path: '/home/user/Nimbrel/shared/music', stale: false },
      { grant_id: 'g3', label: '我的音乐', mode: 'ro', source: 'external', root_kind: 'external', display_path: '/media/user/音乐库', stale: true },
    ],
    windows: [
      { window_id: 'main', name: 'main', visible: true, click_through: false, topmost: false },
      { window_id: 'overlay:lyrics', name: 'lyrics', visible: true, click_through: true, topmost: true },
    ],
    hotkeys: [
      { binding_id: 'b1', accelerator: 'Ctrl+Alt+P', action: 'play_pause', title: '全局播放', enabled: true, registered: true },
      { binding_id: 'b2', accelerator: 'Ctrl+Alt+Right', action: 'next', title: null, enabled: true, registered: false },
    ],
    net_hosts: [{ host: '192.168.1.20', port: 8096, scheme: 'http', approved_at: 1 }],
    net_types: [{ kind: 'archive', approved_at: 2 }],
    services: [{ id: 'engine', installed: true, running: true, approved_at: 1 }],
    downloads: [
      download({ download_id: 'r1', rel_path: 'music/周杰伦 - 晴天.flac', status: 'running', received: 12 * 1048576, total: 31 * 1048576, size: null, sha8: null }),
      download({ download_id: 'p1', rel_path: 'music/album.zip', status: 'interrupted', kind: 'archive', received: 2048, total: 10 * 1048576, size: null, resumable: true, sha8: null, error: '连接被重置' }),
      download({ download_id: 'd1', rel_path: 'music/cover.jpg', status: 'done', kind: 'image', size: 204800 }),
    ],
  },
});

const ANSWERS = {
  'apps.list': { ok: { apps: APPS } }, 'apps.perms': { ok: PERMS }, 'install.fetch': { ok: { status: 'fetching' } },
};

async function each(fn) {
  for (const colorScheme of ['dark', 'light']) {
    const p = await Panel.open(browser, { colorScheme, theme: 'auto', answers: ANSWERS });
    try {
      await fn(p, colorScheme);
    } finally {
      await p.close();
    }
  }
}

test('screenshots of every view in both themes', async () => {
  await each(async (p, theme) => {
    assert.equal(await p.page.getAttribute('html', 'data-theme'), theme);
    await p.page.locator('#grid .tile').nth(1).focus();
    await p.shot('01-list');

    await p.page.fill('#search', '音乐');
    await p.shot('02-list-search');
    await p.page.fill('#search', 'nothing');
    await p.shot('03-list-no-match');
    await p.page.fill('#search', '');

    await p.page.locator('#grid .tile').nth(1).click({ button: 'right' });
    await p.shot('04-app-menu');
    await p.page.keyboard.press('Escape');
    await p.page.click('#btnMore');
    await p.shot('05-shell-menu');
    await p.page.keyboard.press('Escape');

    await p.push('startInstall');
    await p.page.fill('#instUrl', 'https://music.example/');
    await p.page.press('#instUrl', 'Enter');
    await p.settle();
    await p.shot('06-install-fetching');
    await p.push('onInstallError', '请求失败: Could not resolve host: music.example');
    await p.shot('07-install-error');
    await p.push('onManifest', preview({
      name: '星河音乐', icon: svgIcon('#d33a31', '♪'), min_shell_version: '0.4.0',
      declared_perms: ['fs.dir.request', 'net.fetch', 'win.overlay', 'hotkey.global'], unknown_perms: ['bluetooth'],
      net_hosts: ['api.music.example', '*.cdn.music.example'],
    }));
    await p.page.fill('#dirSlug', 'music');
    await p.page.press('#dirSlug', 'Enter');
    await p.page.fill('#dirSlug', 'lyrics');
    await p.page.press('#dirSlug', 'Enter');
    await p.page.locator('[data-act="dir-mode"]').nth(1).click();
    await p.shot('08-install-preview');
    await p.page.evaluate(() => { document.getElementById('main').scrollTop = 10000; });
    await p.shot('09-install-preview-end');

    await p.push('onUpdateAvailable', preview({
      name: '星河音乐', declared_perms: ['fs.dir.request', 'net.fetch', 'win.overlay', 'notify'], added_perms: ['win.overlay', 'notify'],
      removed_perms: ['clipboard'], added_hosts: ['lyrics.music.example'], net_hosts: ['api.music.example', 'lyrics.music.example'],
    }), 'a1', ['window.render', 'fs.own', 'kv', 'fs.dir.request', 'net.fetch']);
    await p.shot('10-update');

    await p.page.keyboard.press('Escape');
    await p.page.locator('#grid .tile').nth(1).click({ button: 'right' });
    await p.page.locator('.menu button', { hasText: '权限与目录' }).click();
    await p.settle();
    await p.shot('11-perms');
    const main = p.page.locator('#main');
    const height = await main.evaluate((m) => m.scrollHeight);
    for (let y = 480, i = 2; y < height; y += 480, i++) {
      await main.evaluate((m, top) => { m.scrollTop = top; }, y);
      await p.shot(`11-perms-${i}`);
    }
    await p.page.click('[data-act="revoke-all"]');
    await p.shot('12-confirm');
    await p.page.keyboard.press('Escape');

    await p.push('showAbout', ABOUT);
    await p.push('onAlert', '已拦截应用窗口跳转到其它来源：https://login.other.example/');
    await p.shot('13-about-alert');
    await p.page.click('#alert');
    await p.page.evaluate(() => { document.execCommand = () => false; Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }); });
    await p.page.click('[data-act="about-copy"]');
    await p.settle();
    await p.shot('14-about-copy-fallback');
  });
});

test('the empty list and a narrow panel in both themes', async () => {
  for (const colorScheme of ['dark', 'light']) {
    const p = await Panel.open(browser, { colorScheme, viewport: { width: 340, height: 460 } });
    try {
      assert.equal(await p.page.locator('.kbd-hint').isVisible(), false, 'the Ctrl F hint hides at 380 px and below');
      await p.shot('15-empty-compact');
    } finally {
      await p.close();
    }
  }
});

test('CJK text is drawn with real glyphs', async () => {
  const p = await Panel.open(browser);
  try {
    // A missing glyph falls back to the same box for every character: distinct characters with
    // distinct shapes must differ in their rendered pixels.
    const distinct = await p.page.evaluate(() => {
      const font = getComputedStyle(document.body).font;
      const draw = (ch) => {
        const c = document.createElement('canvas');
        c.width = 32; c.height = 32;
        const g = c.getContext('2d');
        g.font = font.replace(/\d+(\.\d+)?px/, '24px');
        g.fillText(ch, 2, 26);
        return c.toDataURL();
      };
      const shapes = ['应', '用', '安', '装', '\u{E000}'].map(draw);
      return new Set(shapes.slice(0, 4)).size === 4 && !shapes.slice(0, 4).includes(shapes[4]);
    });
    assert.equal(distinct, true);
  } finally {
    await p.close();
  }
  assert.ok(SHOT_DIR);
});
