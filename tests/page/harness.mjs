// Shared fixture for the panel page tests: the system Chromium driven by playwright-core, the
// page loaded from assets/panel.html with a scripted window.nimbrelHost installed before the
// page's own script runs.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_URL = pathToFileURL(path.resolve(here, '../../assets/panel.html')).href;
export const SHOT_DIR = process.env.NIMBREL_SCREENSHOT_DIR || path.join(here, 'screenshots-out');

export async function launch() {
  // playwright-core gives every launch a fresh temporary profile directory.
  return chromium.launch({
    executablePath: process.env.NIMBREL_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Answers every command the page sends at start-up or as chrome; tests add their own.
export const BASE_ANSWERS = {
  'apps.list': { ok: { apps: [] } },
  'panel.hide': { ok: { ok: true } },
  'panel.drag_start': { ok: { ok: true } },
  'panel.resize_start': { ok: { ok: true } },
  'panel.resize_move': { ok: { ok: true } },
  'panel.resize_end': { ok: { width: 400, height: 580 } },
  'install.cancel': { ok: { ok: true } },
};

// Runs in the page before its scripts. An answer is {ok: value}, {error: {code, message}},
// {pending: true} (never settles) or absent (the shell's unknown-command error).
function installMockHost(opts) {
  const mock = { calls: [], answers: opts.answers, warnings: [] };
  window.__mock = mock;
  const warn = console.warn.bind(console);
  console.warn = (...a) => { mock.warnings.push(a.map(String).join(' ')); warn(...a); };
  if (opts.noHost) return;
  const call = (cmd, args) => {
    mock.calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
    const a = Object.prototype.hasOwnProperty.call(mock.answers, cmd) ? mock.answers[cmd] : undefined;
    if (a === undefined) return Promise.reject({ code: 'EUNSUPPORTED', message: '未知命令: ' + cmd });
    if (a.pending) return new Promise(() => {});
    if (Object.prototype.hasOwnProperty.call(a, 'error')) return Promise.reject(a.error);
    return Promise.resolve(JSON.parse(JSON.stringify(a.ok)));
  };
  Object.defineProperty(window, 'nimbrelHost', {
    value: Object.freeze({ call }), writable: false, configurable: false, enumerable: false,
  });
}

export class Panel {
  constructor(context, page) {
    this.context = context;
    this.page = page;
  }

  static async open(browser, opts = {}) {
    const context = await browser.newContext({
      viewport: opts.viewport || { width: 400, height: 580 },
      colorScheme: opts.colorScheme || 'dark',
      reducedMotion: opts.reducedMotion || 'reduce',
      deviceScaleFactor: 1,
    });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    page.on('pageerror', (e) => { (page.__errors ||= []).push(String(e)); });
    if (opts.clock) {
      await page.clock.install({ time: new Date('2026-12-13T12:00:00Z') });
      await page.clock.pauseAt(new Date('2026-12-13T12:00:01Z'));
    }
    await page.addInitScript(installMockHost, {
      answers: { ...BASE_ANSWERS, ...(opts.answers || {}) },
      noHost: !!opts.noHost,
    });
    await page.goto(PAGE_URL);
    const panel = new Panel(context, page);
    panel.fakeClock = !!opts.clock;
    if (opts.show !== false) {
      await panel.push('onShow', {
        autostart: false, grips: ['n', 'w', 'e', 'nw', 'ne'], side: 'bottom', theme: opts.theme || 'auto', version: '0.4.0',
      });
    }
    await panel.settle();
    return panel;
  }

  async close() {
    const errors = this.page.__errors || [];
    await this.context.close();
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  }

  // Calls a push callback the way the shell's evaluated script does.
  async push(name, ...args) {
    await this.page.evaluate(([n, a]) => window.nimbrelPanel && window.nimbrelPanel[n](...a), [name, args]);
  }

  async answer(cmd, value) {
    await this.page.evaluate(([c, v]) => { window.__mock.answers[c] = v; }, [cmd, value]);
  }

  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__mock.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  async clearCalls() {
    await this.page.evaluate(() => { window.__mock.calls.length = 0; });
  }

  async warnings() {
    return this.page.evaluate(() => window.__mock.warnings);
  }

  // Lets pending promise reactions run (the mock host answers at once, so one task is enough;
  // with the fake clock a timer would never fire).
  async settle() {
    if (this.fakeClock) await this.page.evaluate(() => Promise.resolve());
    else await this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await this.page.evaluate(() => Promise.resolve());
  }

  async texts(selector) {
    return this.page.locator(selector).allInnerTexts();
  }

  async bannerTexts() {
    return this.texts('#banners .banner');
  }

  async title() {
    return this.page.locator('#subTitle').innerText();
  }

  async shot(name) {
    mkdirSync(SHOT_DIR, { recursive: true });
    const theme = await this.page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    await this.page.screenshot({ path: path.join(SHOT_DIR, `${name}-${theme}.png`) });
  }
}

// Fixtures: apps, previews and permission views as the shell sends them.
export function app(over = {}) {
  return {
    app_id: 'a1', name: 'Music', origin: 'https://music.example', icon: null, running: false,
    granted_count: 3, declared_count: 0, ...over,
  };
}

export const DESCS = {
  'window.render': '渲染自己的受控窗口',
  'fs.own': '读写应用私有目录 apps/<app_id>/data',
  kv: '私域快存（IndexedDB / OPFS，浏览器同源策略天然隔离）',
  'fs.dir.request': '申请创建并访问独立数据目录 shared/<slug>/',
  'fs.dir.external': '访问你在壳里亲自选择的音乐/媒体文件夹（外部目录，不复制文件）',
  'win.overlay': '创建一个始终置顶、可点击穿透的悬浮窗（用于桌面歌词）',
  'hotkey.global': '注册系统级快捷键（仅在你打开应用时生效，可随时在壳里改键）',
  notify: '发送系统通知',
  clipboard: '读写剪贴板',
  'window.frameless': '无边框窗口',
  'window.topmost': '窗口置顶',
  'net.fetch': '经壳发起文本/JSON 网络请求（仅清单声明的域名，可被壳审计）',
  'net.download': '从网络下载音乐/视频/图片/PDF 到授权目录（来源、类型、大小与完整性均受检查）',
  'svc.local': '在本机运行该应用自带的扩展程序（只经壳启动/转发；可执行文件由你在系统文件框里选，壳记住确认过的启动参数）',
};

const REQUESTABLE_DESCS = Object.fromEntries(Object.entries(DESCS).filter(([k]) => !['window.render', 'fs.own', 'kv'].includes(k)));

export function preview(over = {}) {
  return {
    name: 'Music', origin: 'https://music.example', start_url: 'https://music.example/',
    manifest_url: 'https://music.example/manifest.json', min_shell_version: null,
    declared_perms: ['fs.dir.request', 'net.fetch'], net_hosts: [], unknown_perms: [], icon: null,
    descs: REQUESTABLE_DESCS, added_perms: [], removed_perms: [], added_hosts: [], removed_hosts: [], ...over,
  };
}

const PERM_TABLE = [
  ['window.render', 'window', true], ['fs.own', 'file', true], ['kv', 'system', true],
  ['fs.dir.request', 'file'], ['fs.dir.external', 'file'], ['win.overlay', 'window'], ['hotkey.global', 'input'],
  ['notify', 'system'], ['clipboard', 'system'], ['window.frameless', 'window'], ['window.topmost', 'window'],
  ['net.fetch', 'net'], ['net.download', 'net'], ['svc.local', 'svc'],
];
export const FAMILIES = [
  { id: 'file', label: '文件与目录' }, { id: 'window', label: '窗口与浮层' }, { id: 'net', label: '网络' },
  { id: 'input', label: '快捷键' }, { id: 'system', label: '系统（通知 / 剪贴板）' }, { id: 'svc', label: '本机扩展' },
];

export function permView({ declared = [], granted = [], over = {} } = {}) {
  const perms = PERM_TABLE.map(([perm, family, baseline]) => ({
    perm, family, baseline: !!baseline, desc: DESCS[perm] || perm + ' 说明',
    declared: !!baseline || declared.includes(perm),
    granted: !!baseline || granted.includes(perm),
  }));
  return {
    app: {
      app_id: 'a1', name: 'Music', origin: 'https://music.example', start_url: 'https://music.example/',
      declared_perms: declared, declared_hosts: [],
    },
    perms, perm_families: FAMILIES, dirs: [], hotkeys: [], windows: [], net_hosts: [], net_types: [],
    downloads: [], cache_bytes: 0, running: false, services: [], ...over,
  };
}

export function download(over = {}) {
  return {
    download_id: 'd' + Math.random().toString(16).slice(2), rel_path: 'music/song.mp3', host: 'cdn.example',
    path: '/song.mp3', status: 'done', kind: 'audio', mime: 'audio/mpeg', size: 3145728, total: 3145728,
    received: 3145728, resume_from: 0, resumable: false, sha8: 'abcdef12', created_at: 0, error: null, ...over,
  };
}

export const ABOUT = {
  audit_dir: '/home/u/Nimbrel/audit', autostart: 'on', bridge_version: '0.4',
  build: {
    commit: '1ce16ad', commit_date: '2026-12-13', dirty: true, dirty_text: '有未提交改动', profile: 'release',
    summary: '1ce16ad · release · 2026-12-13', target: 'x86_64-linux-gnu', time: '2026-12-13T19:00:00Z',
  },
  caps: [], config_path: '/home/u/.config/Nimbrel/config.json', data_root: '/home/u/<Nimbrel & "data">',
  diagnostics: 'Nimbrel 0.4.0\ncommit      1ce16ad (dirty)\n', license: 'MIT', name: 'Nimbrel',
  repo: 'https://example.org/nimbrel', tray: 'status_notifier', version: '0.4.0',
};
