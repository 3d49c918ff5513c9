// The page opened on a connector that is already signed in, with nothing
// provisioned, Tally closed and a saved period that is no whole financial
// year; a provisioning that the cloud refuses; and a sign-out that happens
// elsewhere while the page shows the account.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, afterEach, before, describe, test } from 'node:test';
import { ConsolePage, launchBrowser } from './lib/console.js';
import { startStack, until } from './lib/stack.js';

const EMAIL = 'meera@example.in';

// A saved period that is no whole financial year: half of this one.
const now = new Date();
const FY = now.getMonth() >= 3 ? now.getFullYear() : now.getFullYear() - 1;
const HALF_YEAR = { syncFromDate: `${FY}-04-01`, syncToDate: `${FY}-09-30` };

// The zendrik:// link the stand-in's sign-in page ends with, as the
// browser would follow it.
async function signInLink(cloudUrl, email, business) {
  const form = new URLSearchParams({ email, password: `pw-${email}`, fullName: email.split('@')[0], business });
  const html = await (await fetch(`${cloudUrl}auth/login?client=desktop`, { method: 'POST', body: form })).text();
  return html.match(/zendrik:\/\/auth\?ticket=[^"'<>\s]+/)[0].replaceAll('&amp;', '&');
}

describe('the page and the session', () => {
  let stack;
  let browser;
  let cp;
  before(async () => {
    stack = await startStack({ companies: 2, settings: HALF_YEAR });
    // Signed in before the page was ever opened: the sign-in started on the
    // console (as korvane-sync-setup does), then the link handed over.
    await stack.api('/api/auth/signin', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    stack.handOff(await signInLink(stack.cloudUrl, EMAIL, 'Meera Textiles'));
    await stack.stopTally();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
  });
  afterEach(() => cp?.assertClean());

  test('opened without its key, or with a wrong one, the page shows only how to open it', async () => {
    for (const url of [stack.consoleUrl, `${stack.consoleUrl}#key=${'0'.repeat(64)}`]) {
      const stranger = await ConsolePage.open(browser, url);
      await stranger.visibleText('Open the console from the connector').waitFor();
      assert.equal(await stranger.page.locator('#app').isVisible(), false);
      assert.equal(await stranger.visibleText(EMAIL).isVisible(), false);
      assert.equal(new URL(stranger.page.url()).hash, '', 'the key left the address bar');
      stranger.assertClean();
      await stranger.close();
    }
  });

  test('another site cannot show the page in a frame', async () => {
    const site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><iframe id="f" src="${stack.pageUrl()}"></iframe>`);
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${site.address().port}/`);
      const frame = await (await page.waitForSelector('#f')).contentFrame();
      await frame.waitForLoadState();
      assert.equal(await frame.locator('#app, #locked').count(), 0, 'nothing of the console in the frame');
    } finally {
      await context.close();
      site.close();
    }
  });

  test('opened signed in with nothing provisioned, it lands on Companies; Tally closed gives the hint, not an error', async () => {
    cp = await ConsolePage.open(browser, stack.pageUrl());
    await cp.heading('Companies').waitFor();
    await cp.visibleText('Open TallyPrime with your company loaded, then press Detect companies in Tally.').waitFor();
    assert.deepEqual(cp.apiRequests(/tally\/companies/), ['GET /api/tally/companies']);
    assert.equal((await cp.textsSince(0)).some((t) => t.startsWith('Detect failed')), false);

    await stack.startTally();
    const mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Detect companies in Tally' }).click();
    await cp.seen('Found 2 companies in Tally. Tick the ones to sync.', { since: mark });
    await cp.seen('Detected 2 companies', { since: mark });
  });

  test('a company whose provisioning the cloud refuses is unticked again', async () => {
    const name = (await stack.api('/api/tally/companies')).companies[0].name;
    await stack.cloudFault({ path: 'companies*', status: 503, message: 'Provisioning is down for maintenance.' });
    const mark = await cp.mark();
    await cp.companyCheckbox(name).check();
    await cp.seen(/^Provision failed: /, { since: mark });
    await until('the tick to be taken back', async () => !(await cp.companyCheckbox(name).isChecked()));
    const m = stack.settings().companies.find((c) => c.tallyCompanyName === name);
    assert.equal(m?.enabled ?? false, false);
    assert.equal(m?.syncApiKey ?? '', '');
    assert.deepEqual(cp.apiRequests(/sync\/run/), [], 'no sync was asked for');
  });

  test('a saved period that is no whole year is kept, with a warning, until Save stores the year it starts', async () => {
    await cp.show('Settings');
    const year = cp.page.getByLabel('Financial year to sync');
    assert.equal(await year.locator('option:checked').innerText(), `This financial year (FY ${FY}-${String((FY + 1) % 100).padStart(2, '0')})`);
    await cp.visibleText(/is not a whole financial year/).waitFor();
    // The tick of the previous test saved the settings: the period stayed.
    assert.deepEqual([stack.settings().syncFromDate, stack.settings().syncToDate], [HALF_YEAR.syncFromDate, HALF_YEAR.syncToDate]);

    const mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Save settings' }).click();
    await cp.seen(/^Settings saved|^Saved with warnings/, { since: mark });
    assert.deepEqual([stack.settings().syncFromDate, stack.settings().syncToDate], [`${FY}-04-01`, undefined]);
    await cp.visibleText(/is not a whole financial year/).waitFor({ state: 'hidden' });
  });

  test('Save keeps the advanced Tally limits within their ranges, in the file and in the fields', async () => {
    await cp.show('Settings');
    await cp.page.getByText('Advanced', { exact: true }).click();
    const cases = [
      // field label, typed, saved (key, value)
      ['Pause between Tally requests (ms)', '', 'tallyThrottleMs', 400],
      ['Vouchers per request', '250000', 'voucherChunkSize', 100000],
      ['Master chunk size (ledgers and stock items)', '-500', 'masterChunkSize', 0],
    ];
    for (const [label, typed] of cases) await cp.page.getByLabel(label).fill(typed);
    const mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Save settings' }).click();
    await cp.seen(/^Settings saved|^Saved with warnings/, { since: mark });
    const saved = stack.settings();
    for (const [label, , key, value] of cases) {
      assert.equal(saved[key] ?? 0, value, key);
      assert.equal(await cp.page.getByLabel(label).inputValue(), String(value), label);
    }
  });

  test('a save over a change made elsewhere keeps both', async () => {
    await cp.show('Settings');
    // Another tab saves the sync interval after this page read the settings.
    const headers = { 'X-Korvane-Key': stack.consoleKey() };
    const read = await fetch(new URL('/api/settings', stack.consoleUrl), { headers });
    const other = await read.json();
    other.upSyncMinutes = 45;
    const saved = await fetch(new URL('/api/settings', stack.consoleUrl), {
      method: 'POST',
      headers: { ...headers, 'Content-Type': 'application/json', 'If-Match': read.headers.get('ETag') },
      body: JSON.stringify(other),
    });
    assert.equal(saved.status, 200);

    await cp.page.getByLabel('Pause between Tally requests (ms)').fill('250');
    const posts = cp.apiRequests(/^POST \/api\/settings/).length;
    const mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Save settings' }).click();
    await cp.seen(/^Settings saved|^Saved with warnings/, { since: mark });
    assert.equal(cp.apiRequests(/^POST \/api\/settings/).length - posts, 2, 'refused once, then saved');
    assert.equal(stack.settings().upSyncMinutes, 45, 'the change made elsewhere stayed');
    assert.equal(stack.settings().tallyThrottleMs, 250, 'the user\'s edit went through');
    assert.equal(await cp.page.getByLabel('Sync interval (minutes)').inputValue(), '45');
  });

  test('from April to September the year just ended is synced for its late entries until the user unticks it', async () => {
    const may = await ConsolePage.open(browser, stack.pageUrl(), { today: new Date(`${FY}-05-10T10:00:00`) });
    try {
      // Nothing is provisioned: the page lands on Companies first.
      await may.heading('Companies').waitFor();
      const saveWith = async (ticked) => {
        await may.show('Settings');
        const box = may.page.getByLabel(`Keep syncing late entries to FY ${FY - 1}-${String(FY % 100).padStart(2, '0')} until 30 September`);
        assert.equal(await box.isChecked(), !ticked);
        await box.setChecked(ticked);
        const mark = await may.mark();
        await may.page.getByRole('button', { name: 'Save settings' }).click();
        await may.seen(/^Settings saved|^Saved with warnings/, { since: mark });
      };
      await saveWith(false);
      assert.equal(stack.settings().closedYearEnd, `${FY}-03-31`);
      await saveWith(true);
      assert.equal(stack.settings().closedYearEnd, undefined);
      may.assertClean();
    } finally {
      await may.context.close();
    }
    // Outside April to September there is nothing to choose.
    await cp.show('Settings');
    assert.equal(await cp.page.locator('#late-entries-field').isVisible(), now.getMonth() >= 3 && now.getMonth() <= 8);
  });

  test('signed out elsewhere, the page shows nothing of the account and needs opening again', async () => {
    await cp.show('Account');
    await cp.visibleText(/Signed in as/).waitFor();
    const oldKey = stack.consoleKey();
    await stack.api('/api/auth/logout', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    // Sign-out replaced the console key: this page's is refused.
    assert.notEqual(stack.consoleKey(), oldKey);
    await cp.visibleText('Open the console from the connector').waitFor({ timeout: 20000 });
    assert.equal(await cp.visibleText(EMAIL).isVisible(), false);
    // Opened again with the new key: the signed-out view.
    await cp.page.goto(stack.pageUrl());
    await cp.page.getByRole('button', { name: 'Sign in', exact: true }).filter({ visible: true }).waitFor();
    await cp.show('Dashboard');
    await cp.visibleText('You are signed out').waitFor();
    await cp.visibleText('signed out').waitFor();
  });

  test('a sign-in link the page did not ask for changes nothing until the user says Yes', async () => {
    stack.handOff(await signInLink(stack.cloudUrl, 'intruder@example.in', 'Intruder Ltd'));
    await cp.visibleText('Sign in as intruder@example.in?').waitFor({ timeout: 20000 });
    assert.equal((await stack.api('/api/session')).loggedIn, false);
    let mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'No', exact: true }).click();
    await cp.seen('Sign-in declined', { since: mark });
    await cp.visibleText('Sign in as intruder@example.in?').waitFor({ state: 'hidden' });
    await cp.visibleText('You are signed out').waitFor();
    assert.equal((await stack.api('/api/session')).loggedIn, false);

    stack.handOff(await signInLink(stack.cloudUrl, 'ravi@example.in', 'Ravi Traders'));
    await cp.visibleText('Sign in as ravi@example.in?').waitFor({ timeout: 20000 });
    mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Yes, sign in' }).click();
    await cp.seen('Signed in', { since: mark });
    await cp.show('Account');
    await cp.visibleText(/Signed in as/).waitFor();
    await cp.visibleText('ravi@example.in').waitFor();
    assert.equal((await stack.api('/api/session')).email, 'ravi@example.in');
  });
});
