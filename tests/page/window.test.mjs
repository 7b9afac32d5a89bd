// Theme, motion, resize grips and dragging: what the page does for the panel window itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, Panel, app } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function scheme(p) {
  return p.page.evaluate(() => [document.documentElement.getAttribute('data-theme'), getComputedStyle(document.body).backgroundColor,
    getComputedStyle(document.body).color, getComputedStyle(document.querySelector('header')).backgroundColor]);
}
// The media change event arrives asynchronously: wait for the attribute, then compare colours.
async function expectScheme(p, want, msg) {
  await p.page.waitForFunction((t) => document.documentElement.getAttribute('data-theme') === t, want[0], { timeout: 3000 }).catch(() => {});
  assert.deepEqual(await scheme(p), want, msg);
}
// Switches the system preference and waits until the page's change listeners have run.
async function setSystem(p, colorScheme) {
  await p.page.emulateMedia({ colorScheme });
  await p.page.waitForFunction((cs) => matchMedia('(prefers-color-scheme: light)').matches === (cs === 'light'), colorScheme);
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
}
const DARK = ['dark', 'rgb(31, 31, 34)', 'rgb(243, 243, 245)', 'rgb(42, 42, 46)'];
const LIGHT = ['light', 'rgb(243, 243, 243)', 'rgb(27, 27, 27)', 'rgb(255, 255, 255)'];

test('"auto" follows the system scheme live; "dark" and "light" do not', async () => {
  const p = await Panel.open(browser, { colorScheme: 'dark', theme: 'auto' });
  try {
    await expectScheme(p, DARK);
    await setSystem(p, 'light');
    await expectScheme(p, LIGHT);
    await setSystem(p, 'dark');
    await expectScheme(p, DARK);

    await p.push('onTheme', 'dark');
    await setSystem(p, 'light');
    await expectScheme(p, DARK);
    await p.push('onTheme', 'light');
    await setSystem(p, 'dark');
    await expectScheme(p, LIGHT);
    await p.push('onTheme');
    await expectScheme(p, DARK, 'a missing theme means auto');
    await p.push('onTheme', 'sepia');
    await setSystem(p, 'light');
    await expectScheme(p, LIGHT, 'an unknown theme falls back to auto');
  } finally {
    await p.close();
  }
});

test('the theme menu items set the theme through the shell and keep it when refused', async () => {
  const p = await Panel.open(browser, { colorScheme: 'light', answers: { 'panel.set_theme': { ok: { ok: true } } } });
  try {
    await expectScheme(p, LIGHT);
    await p.page.click('#btnMore');
    // The theme items only: the size and autostart items carry check marks of their own.
    const checked = async () => (await p.page.locator('.menu [role="menuitemcheckbox"][aria-checked="true"]').allInnerTexts())
      .filter((t) => /跟随系统|深色|浅色/.test(t));
    assert.deepEqual(await checked(), ['✓\n跟随系统']);
    await p.page.locator('.menu button', { hasText: '深色' }).click();
    await p.settle();
    assert.deepEqual((await p.calls('panel.set_theme')).map((c) => c.args), [{ theme: 'dark' }]);
    await expectScheme(p, DARK);
    assert.equal((await p.bannerTexts())[0], '主题已切换：深色');
    await p.page.click('#btnMore');
    assert.deepEqual(await checked(), ['✓\n深色']);

    await p.answer('panel.set_theme', { error: { code: 'EINVAL', message: '未知的主题' } });
    await p.page.locator('.menu button', { hasText: '浅色' }).click();
    await p.settle();
    await expectScheme(p, DARK);
    assert.equal((await p.bannerTexts())[0], '未知的主题');
  } finally {
    await p.close();
  }
});

test('reduced motion turns animations and transitions off', async () => {
  for (const [motion, want] of [['reduce', ['none', '0s']], ['no-preference', ['fadein', '0.15s']]]) {
    const p = await Panel.open(browser, { reducedMotion: motion, answers: { 'apps.list': { ok: { apps: [app()] } } } });
    try {
      await p.push('onUpdateError', 'x');
      const got = await p.page.evaluate(() => [
        getComputedStyle(document.querySelector('#banners .banner')).animationName,
        getComputedStyle(document.querySelector('#search')).transitionDuration === '0s' ? '0s'
          : getComputedStyle(document.querySelector('#view')).transitionDuration,
      ]);
      const sw = await p.page.evaluate(() => {
        const s = document.createElement('span');
        s.className = 'sw';
        document.getElementById('view').appendChild(s);
        return getComputedStyle(s).transitionDuration;
      });
      assert.deepEqual([got[0], sw], want, motion);
    } finally {
      await p.close();
    }
  }
});

test('grips follow the side or the given list; edges are 5 px with 10 px ends, corners 14 px', async () => {
  const p = await Panel.open(browser, { show: false });
  try {
    const grips = () => p.page.locator('#grips .grip').evaluateAll((g) => g.map((e) => e.getAttribute('data-dir')));
    assert.deepEqual(await grips(), ['n', 'w', 'e', 'nw', 'ne'], 'at load: bottom');
    const cases = [
      [{ side: 'top' }, ['s', 'w', 'e', 'sw', 'se']],
      [{ side: 'left' }, ['e', 'n', 's', 'ne', 'se']],
      [{ side: 'right' }, ['w', 'n', 's', 'nw', 'sw']],
      [{ side: 'bottom', grips: ['n', 'e'] }, ['n', 'e']],
      [{ side: 'middle' }, ['n', 's', 'e', 'w', 'nw', 'ne', 'sw', 'se']],
      [{}, ['n', 's', 'e', 'w', 'nw', 'ne', 'sw', 'se']], // the side is kept
    ];
    for (const [o, want] of cases) {
      await p.push('onShow', o);
      assert.deepEqual(await grips(), want, JSON.stringify(o));
    }
    const boxes = await p.page.locator('#grips .grip').evaluateAll((g) => Object.fromEntries(g.map((e) => {
      const r = e.getBoundingClientRect();
      return [e.getAttribute('data-dir'), [r.x, r.y, r.width, r.height]];
    })));
    assert.deepEqual(boxes, {
      n: [10, 0, 380, 5], s: [10, 575, 380, 5], e: [395, 10, 5, 560], w: [0, 10, 5, 560],
      nw: [0, 0, 14, 14], ne: [386, 0, 14, 14], sw: [0, 566, 14, 14], se: [386, 566, 14, 14],
    });
  } finally {
    await p.close();
  }
});

test('resizing sends start, at most one move per animation frame with the total offset, then end', async () => {
  const p = await Panel.open(browser);
  try {
    // A real drag of the north grip with the mouse.
    await p.page.mouse.move(200, 2);
    await p.page.mouse.down();
    await p.page.mouse.move(190, -30 + 40, { steps: 4 });
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await p.page.mouse.up();
    await p.settle();
    const calls = (await p.calls()).filter((c) => c.cmd.startsWith('panel.resize'));
    assert.deepEqual(calls[0], { cmd: 'panel.resize_start', args: { dir: 'n' } });
    assert.deepEqual(calls.at(-1), { cmd: 'panel.resize_end', args: {} });
    assert.deepEqual(calls.at(-2), { cmd: 'panel.resize_move', args: { dx: -10, dy: 8 } });

    // Many pointer moves inside one frame give one move.
    await p.clearCalls();
    const perFrame = await p.page.evaluate(async () => {
      const grip = document.querySelector('.grip[data-dir="nw"]');
      const ev = (type, x, y) => grip.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 7, button: 0, screenX: x, screenY: y }));
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const count = () => window.__mock.calls.filter((c) => c.cmd === 'panel.resize_move').length;
      ev('pointerdown', 100, 100);
      await frame();
      const counts = [];
      for (let f = 0; f < 3; f++) {
        for (let i = 1; i <= 10; i++) ev('pointermove', 100 - i - 10 * f, 100 - 2 * i);
        await frame();
        await frame();
        counts.push(count());
      }
      ev('pointermove', 50, 60); // still pending at release: sent before the end
      ev('pointerup', 50, 60);
      return counts;
    });
    assert.deepEqual(perFrame, [1, 2, 3]);
    const moves = (await p.calls()).filter((c) => c.cmd !== 'apps.list');
    assert.deepEqual(moves.map((c) => [c.cmd, c.args]), [
      ['panel.resize_start', { dir: 'nw' }],
      ['panel.resize_move', { dx: -10, dy: -20 }], ['panel.resize_move', { dx: -20, dy: -20 }], ['panel.resize_move', { dx: -30, dy: -20 }],
      ['panel.resize_move', { dx: -50, dy: -40 }], ['panel.resize_end', {}],
    ]);
  } finally {
    await p.close();
  }
});

test('a primary press in the header starts a drag, except on buttons, the search row and hints', async () => {
  const p = await Panel.open(browser, { answers: { 'apps.list': { ok: { apps: [app()] } } } });
  try {
    const press = async (x, y, button = 'left') => {
      await p.clearCalls();
      await p.page.mouse.move(x, y);
      await p.page.mouse.down({ button });
      await p.page.mouse.up({ button });
      await p.settle();
      await p.page.keyboard.press('Escape'); // closes a menu the right button may have opened
      return (await p.calls('panel.drag_start')).length;
    };
    const mark = await p.page.locator('#mark').boundingBox();
    const more = await p.page.locator('#btnMore').boundingBox();
    const search = await p.page.locator('#search').boundingBox();
    const hint = await p.page.locator('.kbd-hint').boundingBox();
    assert.equal(await press(mark.x + 5, mark.y + 5), 1, 'brand mark');
    assert.equal(await press(200, 20), 1, 'empty header space');
    assert.equal(await press(200, 20, 'right'), 0, 'right button');
    assert.equal(await press(more.x + 5, more.y + 5), 0, 'button');
    assert.equal(await press(search.x + 40, search.y + 5), 0, 'search field');
    assert.equal(await press(hint.x + 3, hint.y + 3), 0, 'hint');
    assert.equal(await press(200, 200), 0, 'main area');
    await p.push('startInstall');
    const title = await p.page.locator('#subTitle').boundingBox();
    assert.equal(await press(title.x + 3, title.y + 3), 1, 'sub-header title');
  } finally {
    await p.close();
  }
});
