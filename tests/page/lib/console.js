// The console page in a headless Chromium, with what every test checks
// besides its own assertions: no console.error, no uncaught error, no
// dialog that the test did not expect.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { root, until } from './stack.js';

export const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';

export function launchBrowser() {
  // Root (as in CI) needs no sandbox; playwright-core leaves it off unless
  // chromiumSandbox is set.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Nothing outside the machine is reached (or needed).
    args: ['--disable-gpu', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// Waits in the page for texts that may show only briefly (toasts): every
// text added to the document is recorded from the start.
function recordTexts() {
  window.__texts = [];
  const note = (t) => { if (t && t.trim()) window.__texts.push(t); };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'characterData') note(r.target.data);
      for (const n of r.addedNodes) note(n.textContent);
      if (r.type === 'attributes' && r.target.textContent) note(r.target.textContent);
    }
  }).observe(document, {
    subtree: true, childList: true, characterData: true,
    attributes: true, attributeFilter: ['hidden', 'class', 'style'],
  });
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
export const exactly = (s) => new RegExp(`^\\s*${escapeRe(s)}\\s*$`);

export class ConsolePage {
  // `today`: a Date the page takes as now (its timers still run).
  static async open(browser, url, { width = 1280, height = 900, today } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const cp = new ConsolePage(context, page, url);
    await page.addInitScript(recordTexts);
    if (today) await page.clock.setFixedTime(today);
    await page.goto(url);
    return cp;
  }

  constructor(context, page, url) {
    this.context = context;
    this.page = page;
    this.origin = new URL(url).origin;
    this.problems = [];
    this.dialogs = [];     // every dialog: { type, message }
    this.responders = [];  // handlers of dialogs the test expects
    this.requests = [];    // every API request: 'METHOD /api/...?...'
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const where = m.location()?.url || '';
      // The browser logs every API answer with an error status, and every
      // request that found the connector gone (a restart), as a failed
      // resource. The page handles these; anything else failing to load
      // (the favicon, an image a company name smuggled in) is a fault.
      if (/^Failed to load resource/.test(m.text()) &&
          where.startsWith(`${this.origin}/api/`)) return;
      this.problems.push(`console.error: ${m.text()} (${where})`);
    });
    page.on('pageerror', (e) => this.problems.push(`page error: ${e.stack || e}`));
    page.on('dialog', async (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      const i = this.responders.findIndex((r) => r.matches(d));
      if (i < 0) {
        this.problems.push(`unexpected ${d.type()}: ${d.message()}`);
        await d.dismiss().catch(() => {});
        return;
      }
      const [r] = this.responders.splice(i, 1);
      await r.respond(d);
    });
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/')) this.requests.push(`${r.method()} ${u.pathname}${u.search}`);
    });
  }

  // Fails when the page logged an error, threw, or showed a dialog nobody
  // expected; clears them for the next test.
  assertClean() {
    const problems = this.problems.splice(0);
    assert.deepEqual(problems, [], 'the page stayed free of errors and stray dialogs');
  }

  // Expects a native dialog whose message matches `pattern`: `answer` is
  // called with it (accept by default). Gives a promise of its message.
  expectDialog(pattern, answer = (d) => d.accept()) {
    return new Promise((resolve) => {
      this.responders.push({
        matches: (d) => pattern.test(d.message()),
        respond: async (d) => { const m = d.message(); await answer(d); resolve(m); },
      });
    });
  }

  // --- Finding things -----------------------------------------------------

  get sidebar() { return this.page.locator('nav, aside').first(); }

  // Shows one of the seven sections through the sidebar.
  async show(section) {
    await this.page.getByRole('button', { name: section, exact: true }).first().click();
    await this.heading(section).waitFor();
  }

  // The section's title in the top bar.
  heading(section) {
    return this.page.getByRole('heading', { name: section, exact: true }).filter({ visible: true }).first();
  }

  visibleText(text) {
    return this.page.getByText(text, { exact: typeof text === 'string' }).filter({ visible: true }).first();
  }

  // Waits until `text` was shown, if only for a moment (a toast), since
  // `mark` (see mark()); without a mark, being visible now counts too.
  async seen(text, { since = 0, timeout = 30000 } = {}) {
    const match = typeof text === 'string' ? (t) => t.includes(text) : (t) => text.test(t);
    await until(`"${text}" shown on the page`, async () => {
      try {
        const texts = await this.page.evaluate((from) => (window.__texts || []).slice(from), since);
        if (texts.some(match)) return true;
        // A text still on screen from before the mark (the toast of an
        // earlier save) is not the one awaited.
        return since === 0 && await this.visibleText(text).isVisible();
      } catch {
        return false;  // the page was reloading
      }
    }, timeout, 100);
  }

  async mark() {
    return this.page.evaluate(() => (window.__texts || []).length);
  }

  // Every text recorded since `since`, for checking what did not happen.
  async textsSince(since) {
    return this.page.evaluate((from) => (window.__texts || []).slice(from), since);
  }

  apiRequests(pattern) {
    return this.requests.filter((r) => pattern.test(r));
  }

  // The tick box of a company on the Companies screen.
  companyCheckbox(name) {
    return this.page.getByRole('checkbox', { name: exactly(name) }).filter({ visible: true });
  }

  // A company's row on the Companies screen: the element holding its tick
  // box and its menu button.
  companyRow(name) {
    return this.page.locator('li, tr, [role=row], [role=listitem]')
      .filter({ has: this.companyCheckbox(name) })
      .last();
  }

  // Opens a company's row menu; gives the menu.
  async openRowMenu(name) {
    const button = this.page.getByRole('button', { name: `Actions for ${name}`, exact: true });
    if (await button.getAttribute('aria-expanded') !== 'true') await button.click();
    const menu = this.page.getByRole('group', { name: `Actions for ${name}`, exact: true });
    await menu.waitFor();
    return menu;
  }

  // The open modal dialog (confirmations and alerts are dialogs of the
  // page's own).
  modal() {
    return this.page.getByRole('dialog').filter({ visible: true });
  }

  // Answers the typed confirmation of Clear & rebuild or Remove from
  // cloud, opened by clicking `trigger`, with `input` and OK. `whileOpen`
  // runs while it is open (a screenshot).
  async typedConfirm(trigger, input, whileOpen) {
    await trigger.click();
    const dialog = this.modal();
    await dialog.getByRole('textbox').waitFor();
    if (whileOpen) await whileOpen(dialog);
    await dialog.getByRole('textbox').fill(input);
    await dialog.getByRole('button', { name: 'OK', exact: true }).click();
  }

  // Waits for a modal that says `text` and closes it with `button`.
  async answerModal(text, button = 'OK') {
    const dialog = this.modal().filter({ hasText: text });
    await dialog.waitFor({ timeout: 60000 });
    await dialog.getByRole('button', { name: button, exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
  }

  // build/page-shots/NAME.png: the whole page, or only the window (for an
  // open modal dialog, which stays in the window).
  async screenshot(name, { fullPage = true } = {}) {
    const dir = path.join(root, 'build/page-shots');
    fs.mkdirSync(dir, { recursive: true });
    await this.page.screenshot({ path: path.join(dir, `${name}.png`), fullPage });
  }

  async close() {
    await this.context.close();
  }
}
