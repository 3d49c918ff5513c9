// The console page in a real browser against the real connector, the Tally
// simulator and the cloud stand-in: one account's life from sign-in to
// sign-out. The steps build on each other (a company is ticked before it
// syncs, synced before it is cleared), so they run in order on one page.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { ConsolePage, exactly, launchBrowser } from './lib/console.js';
import { walkScreen } from './lib/keyboard.js';
import { HOSTILE_NAME, isoDay, startStack, until } from './lib/stack.js';

// Three companies; the first has a name that runs a script wherever the
// page inserts it as markup, and whose ampersand and quotes break a query
// that is not percent-encoded.
const HOSTILE = `${HOSTILE_NAME} & "Co"`;
const CAFE = 'Café Aroma Foods Pvt Ltd';
const THIRD = 'श्री गणेश ₹ ट्रेडर्स';
const EMAIL = 'asha.rao@example.in';
const BUSINESS = 'Rao Kirana Wholesale';

const SECTIONS = ['Dashboard', 'Account', 'Companies', 'Settings', 'Getting started', 'System', 'Diagnostics'];

// The financial years as the page names them (1 April to 31 March).
const now = new Date();
const FY = now.getMonth() >= 3 ? now.getFullYear() : now.getFullYear() - 1;
const fyLabel = (y) => `FY ${y}-${String((y + 1) % 100).padStart(2, '0')}`;

let stack;
let browser;
let cp;

const mapping = (name) => stack.settings().companies.find((c) => c.tallyCompanyName === name);

// The cells of the last run's row of a company on the Dashboard.
async function lastRunRow(name) {
  const row = cp.page.getByRole('row').filter({ has: cp.page.getByRole('rowheader', { name: exactly(name) }) })
    .or(cp.page.getByRole('row').filter({ has: cp.page.getByRole('cell', { name: exactly(name) }) }))
    .filter({ visible: true }).first();
  await row.waitFor();
  return (await row.locator('th, td').allInnerTexts()).map((t) => t.trim());
}

// A company's part of the books proof on the Dashboard.
function proofOf(name) {
  return cp.page.getByTestId('books-proof').locator('.proof')
    .filter({ has: cp.page.getByText(name, { exact: true }) }).filter({ visible: true });
}

// The rows of that proof's table: month, Tally's vouchers and total, the
// cloud's vouchers and total, as shown.
async function proofRows(name) {
  const rows = await proofOf(name).locator('tbody tr').all();
  return Promise.all(rows.map(async (r) => (await r.locator('th, td').allInnerTexts()).map((t) => t.trim())));
}

const postJson = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' };

// A full re-sync of one company through the console's API, waited out
// until its books proof is renewed and no cycle runs.
async function fullScanOf(name) {
  await waitIdle();
  const before = (await stack.api('/api/status')).booksProof?.[name]?.checkedAt;
  const r = await stack.api(`/api/sync/resync?company=${encodeURIComponent(name)}`, postJson);
  assert.equal(r.triggered, true, JSON.stringify(r));
  await until(`a new books proof of ${name}`, async () => {
    const st = await stack.api('/api/status');
    const proof = st.booksProof?.[name];
    return !st.syncing && !st.currentCompany && proof && proof.checkedAt !== before;
  }, 90000, 250);
}

// One step of the journey. Each builds on the ones before it, so after a
// failure the later steps are skipped rather than each waiting out its
// time-outs against a page in an unexpected state.
let failedStep = null;
function step(name, fn) {
  test(name, async (t) => {
    if (failedStep) {
      t.skip(`after the failed step "${failedStep}"`);
      return;
    }
    try {
      await fn(t);
    } catch (err) {
      failedStep = name;
      throw err;
    }
  });
}

// Waits until no cycle runs, as the page shows it.
async function waitIdle() {
  await cp.visibleText('idle').waitFor({ timeout: 90000 });
}

describe('the console page, from sign-in to sign-out', () => {
  before(async () => {
    stack = await startStack({ companyNames: [HOSTILE] });
    browser = await launchBrowser();
    cp = await ConsolePage.open(browser, stack.pageUrl());
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
  });
  afterEach(() => cp.assertClean());

  step('signing in through the stand-in\'s page lands on Companies with the detected companies', async () => {
    await cp.heading('Account').waitFor();
    assert.equal(await cp.page.title(), 'Korvane Connector');
    const signin = cp.page.waitForResponse((r) => r.url().endsWith('/api/auth/signin'));
    await cp.page.getByRole('button', { name: 'Sign in', exact: true }).filter({ visible: true }).click();
    const { url } = await (await signin).json();
    // This build opens no browser itself, and the page says so.
    await cp.seen('Sign in in your browser: open the sign-in page below. If it asks, allow it to open Korvane.');

    // The user's browser: the stand-in's sign-in form, then its page with
    // the link that the browser would hand to the connector.
    const tab = await cp.context.newPage();
    await tab.goto(url);
    await tab.getByLabel('Email').fill(EMAIL);
    await tab.getByLabel('Password').fill('kirana-2024');
    await tab.getByLabel('Your name').fill('Asha Rao');
    await tab.getByLabel('Business name').fill(BUSINESS);
    await tab.getByRole('button', { name: 'Sign in and return to the connector' }).click();
    await tab.getByRole('heading', { name: 'You are signed in' }).waitFor();
    const link = await tab.getByRole('textbox').inputValue();
    assert.match(link, /^zendrik:\/\/auth\?ticket=/);
    await tab.close();
    stack.handOff(link);

    // Nothing provisioned yet: Companies, with detection run by itself.
    await cp.heading('Companies').waitFor({ timeout: 15000 });
    await cp.seen('Found 3 companies in Tally. Tick the ones to sync.');
    for (const name of [HOSTILE, CAFE, THIRD]) {
      await cp.companyCheckbox(name).waitFor();
      assert.equal(await cp.companyCheckbox(name).isChecked(), false, name);
      assert.equal(await cp.companyRow(name).getByText('Not syncing', { exact: true }).isVisible(), true, name);
    }
    await cp.show('Account');
    await cp.visibleText(/Signed in as/).waitFor();
    await cp.visibleText(new RegExp(`${EMAIL.replace('.', '\\.')}.*${BUSINESS}`)).waitFor();
  });

  step('a company name full of markup is shown as the text it is', async () => {
    await cp.show('Companies');
    await cp.visibleText(HOSTILE).waitFor();
    assert.equal(await cp.page.locator('img').count(), 0, 'no element was made from the name');
    assert.deepEqual(cp.dialogs.filter((d) => d.type === 'alert'), [], 'no script of the name ran');
  });

  step('ticking companies provisions each and syncs them one after the other', async () => {
    await cp.show('Companies');
    // The cloud holds the first company's vouchers for a while, so that
    // its sync is seen running.
    await stack.cloudFault({ method: 'POST', path: 'sync/vouchers', status: 0, delayMs: 8000, times: 1 });
    let mark = await cp.mark();
    await cp.companyCheckbox(HOSTILE).check();
    await cp.seen(`Provisioned ${HOSTILE}`, { since: mark });
    await cp.seen(`Syncing ${HOSTILE}…`, { since: mark });
    const first = mapping(HOSTILE);
    assert.ok(first.syncApiKey && first.cloudCompanyId && first.enabled, JSON.stringify(first));
    await cp.companyRow(HOSTILE).getByText('Syncing now…', { exact: true }).waitFor();

    // A second company ticked during that sync waits for it to end
    // rather than asking for a sync the scheduler would drop.
    mark = await cp.mark();
    await cp.companyCheckbox(CAFE).check();
    await cp.seen(`Provisioned ${CAFE}`, { since: mark });
    await cp.seen('Waiting for the current sync to finish…', { since: mark });
    assert.deepEqual(cp.apiRequests(new RegExp(`sync/run\\?company=${encodeURIComponent(CAFE)}`)), []);

    // The Dashboard while the first sync runs.
    await cp.show('Dashboard');
    await cp.visibleText('syncing…').waitFor();
    await cp.visibleText('Syncing now…').waitFor();
    await cp.page.getByText(HOSTILE).filter({ visible: true }).first().waitFor();  // its progress
    assert.equal(await cp.page.getByRole('button', { name: 'Sync now', exact: true }).isDisabled(), true);

    // Then the second company's own sync, and both in the runs.
    await cp.seen(`Syncing ${CAFE}…`, { since: mark, timeout: 90000 });
    assert.equal(cp.apiRequests(new RegExp(`sync/run\\?company=${encodeURIComponent(CAFE)}$`)).length, 1);
    await until('the second company to be synced', async () => {
      const st = await stack.api('/api/status');
      return !st.syncing && !st.currentCompany && st.lastRun?.companies?.some((c) => c.companyName === CAFE);
    }, 90000, 250);
    await waitIdle();

    const run = (await stack.api('/api/status')).lastRun;
    const sent = run.companies.reduce((n, c) => n + c.ledgers + c.stockItems + c.voucherTypes + c.costCentres +
      c.vouchers + c.outstanding, 0);
    await cp.visibleText(`Last run: ${sent} records sent, 0 failed`).waitFor();
    const c = run.companies.find((x) => x.companyName === CAFE);
    const cells = await lastRunRow(CAFE);
    assert.deepEqual([cells[0], cells[1], cells[2], cells[3], cells[4], cells[6]],
      [CAFE, String(c.vouchersScanned), String(c.vouchers), '—', String(c.outstanding), 'ok']);
    assert.notEqual(cells[5], '—', 'the company\'s last sync time');
    await cp.visibleText(/^Last sync: just now \(/).waitFor();
  });

  step('the Dashboard shows month by month that each company\'s books agree with the cloud', async () => {
    await cp.show('Dashboard');
    await cp.visibleText('Tally and the cloud, month by month').waitFor();
    // Tally's own count of each month's vouchers, from the simulator.
    const books = stack.tallySummary(stack.firstDay, isoDay(0)).companies;
    for (const name of [HOSTILE, CAFE]) {
      const perMonth = {};
      for (const [day, { count }] of Object.entries(books[name].days)) {
        perMonth[day.slice(0, 7)] = (perMonth[day.slice(0, 7)] ?? 0) + count;
      }
      await proofOf(name).getByText('books agree', { exact: true }).waitFor();
      const rows = await proofRows(name);
      assert.ok(rows.length >= 1, name);
      for (const [month, tallyCount, tallyTotal, cloudCount, cloudTotal] of rows) {
        assert.match(month, /^\S.* \d{4}$/, 'a month in words');
        assert.deepEqual([cloudCount, cloudTotal], [tallyCount, tallyTotal], `${name}, ${month}`);
        assert.match(tallyTotal, /^-?₹(\d{1,2}(,\d{2})*,\d{3}|\d{1,3})\.\d{2}$/, 'rupees to the paisa, grouped in lakhs');
      }
      const months = Object.keys(perMonth).sort();
      assert.deepEqual(rows.map((r) => Number(r[1])), months.map((m) => perMonth[m]), `${name}: Tally's vouchers by month`);
    }
  });

  step('a cloud without the totals, and a voucher the cloud lacks, show as such until the books agree again', async () => {
    await cp.show('Dashboard');
    // The cloud has no such path: Tally's figures stand alone.
    await stack.cloudFault({ method: 'GET', path: 'sync/vouchers/months', status: 404 });
    await fullScanOf(HOSTILE);
    await proofOf(HOSTILE).getByText('the cloud does not report its totals yet', { exact: true }).waitFor();
    for (const row of await proofRows(HOSTILE)) assert.deepEqual(row.slice(3), ['—', '—'], row[0]);
    await proofOf(CAFE).getByText('books agree', { exact: true }).waitFor();
    await stack.clearCloudFaults();

    // The company's cloud data cleared while the cloud refuses one voucher
    // of today: the rebuild leaves that voucher's month short by one.
    const today = isoDay(0);
    const listed = stack.tallySummary(stack.firstDay, today).companies[HOSTILE].voucherList;
    const [guid] = Object.entries(listed).find(([, v]) => v.date === today);
    await stack.cloudRefuse([guid]);
    await waitIdle();
    const cleared = await stack.api(`/api/company/clear?company=${encodeURIComponent(HOSTILE)}`, postJson);
    assert.equal(cleared.cleared, true, JSON.stringify(cleared));
    await fullScanOf(HOSTILE);
    const verdict = proofOf(HOSTILE).getByText(/^books differ in /);
    await verdict.waitFor();
    const short = (await proofRows(HOSTILE)).filter(([, tallyCount, , cloudCount]) =>
      Number(tallyCount) === Number(cloudCount) + 1);
    assert.equal(short.length, 1, JSON.stringify(await proofRows(HOSTILE)));
    assert.equal(await verdict.innerText(), `books differ in ${short[0][0]}`);
    assert.equal(await proofOf(HOSTILE).locator('tr.differs').count(), 1);

    // Taken again, the next full scan places it.
    await stack.clearCloudRefusals();
    await fullScanOf(HOSTILE);
    await proofOf(HOSTILE).getByText('books agree', { exact: true }).waitFor();
    assert.equal(await proofOf(HOSTILE).locator('tr.differs').count(), 0);
  });

  step('Stop automatic sync pauses it until Start, and neither ticking nor Save undoes the pause', async () => {
    await cp.show('Dashboard');
    let mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Stop automatic sync' }).click();
    await cp.seen('Automatic sync stopped', { since: mark });
    await cp.visibleText('automatic sync off').waitFor();
    await cp.page.getByRole('button', { name: 'Start automatic sync' }).waitFor();
    assert.equal(stack.settings().syncPaused, true);

    // Saving the settings and ticking a company post the whole record: the
    // page must have re-read the pause.
    await cp.show('Settings');
    mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Save settings' }).click();
    await cp.seen(/^Settings saved|^Saved with warnings/, { since: mark });
    assert.equal(stack.settings().syncPaused, true, 'Save kept automatic sync off');
    await cp.show('Companies');
    await cp.companyRow(HOSTILE).getByText('Automatic sync is off', { exact: true }).waitFor();

    await cp.show('Dashboard');
    mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Start automatic sync' }).click();
    await cp.seen('Automatic sync started', { since: mark });
    await cp.page.getByRole('button', { name: 'Stop automatic sync' }).waitFor();
    await waitIdle();
    assert.equal(stack.settings().syncPaused ?? false, false);
    await cp.show('Companies');
    await cp.companyRow(HOSTILE).getByText('Every 15 min', { exact: true }).waitFor();
  });

  step('a company\'s own financial year is saved for it alone, and "Use the setting in Settings" removes it', async () => {
    await cp.show('Companies');
    let menu = await cp.openRowMenu(CAFE);
    const mark = await cp.mark();
    await menu.getByLabel('Financial year').selectOption({ label: `Last financial year (${fyLabel(FY - 1)})` });
    await cp.seen(`Sync period saved for ${CAFE}. Its next sync sends the whole period.`, { since: mark });
    let m = mapping(CAFE);
    assert.deepEqual([m.syncFromDate, m.syncToDate], [`${FY - 1}-04-01`, `${FY}-03-31`]);
    assert.equal(mapping(HOSTILE).syncFromDate, undefined, 'the other company keeps the global period');
    // Provisioned and ticked: its sync starts (once no cycle runs).
    await cp.seen(`Syncing ${CAFE}…`, { since: mark, timeout: 90000 });
    await waitIdle();

    menu = await cp.openRowMenu(CAFE);
    assert.equal(await menu.getByLabel('Financial year').inputValue() !== '', true);
    await menu.getByLabel('Financial year').selectOption({ label: 'Use the setting in Settings' });
    await until('the company\'s dates to be removed', () => {
      m = mapping(CAFE);
      return m.syncFromDate === undefined && m.syncToDate === undefined;
    });
    await waitIdle();
  });

  step('Clear & rebuild asks for the word CLEAR: a wrong word changes nothing, " clear " clears and re-syncs', async () => {
    await cp.show('Companies');
    await waitIdle();
    let menu = await cp.openRowMenu(HOSTILE);
    await cp.typedConfirm(menu.getByRole('button', { name: 'Clear & rebuild' }), 'CLEARS');
    await cp.answerModal('You typed "CLEARS" — expected CLEAR. Nothing was changed.');
    assert.deepEqual(cp.apiRequests(/company\/clear/), []);

    menu = await cp.openRowMenu(HOSTILE);
    const mark = await cp.mark();
    await cp.typedConfirm(menu.getByRole('button', { name: 'Clear & rebuild' }), '  clear  ', async (dialog) => {
      await dialog.getByText('Clear and rebuild this company?').waitFor();
      await dialog.getByText(`Company: ${HOSTILE}`).waitFor();
      await dialog.getByText('Type CLEAR to confirm:').waitFor();
    });
    await cp.seen('Cleared. Starting a full rebuild…', { since: mark });
    const q = `company=${encodeURIComponent(HOSTILE)}`;
    await until('the re-sync request', () => cp.apiRequests(new RegExp(`POST /api/sync/resync\\?${q.replace(/[()*]/g, '\\$&')}`)).length);
    assert.deepEqual(cp.apiRequests(/company\/clear/), [`POST /api/company/clear?${q}`]);
    assert.ok(mapping(HOSTILE).enabled, 'the company stays ticked');
    // The rebuild uploads the company again.
    await until('the rebuild to finish', async () => {
      const st = await stack.api('/api/status');
      return !st.syncing && !st.currentCompany &&
        st.lastRun?.companies?.some((c) => c.companyName === HOSTILE && c.vouchers > 0);
    }, 90000, 250);
  });

  step('vouchers deleted in Tally wait on the Dashboard until the user agrees to remove them', async () => {
    await waitIdle();
    await stack.tallyEvents([0, 1, 2].map(() => ({ event: 'delete', company: HOSTILE })));
    await stack.api(`/api/sync/resync?company=${encodeURIComponent(HOSTILE)}`, { method: 'POST' });
    await cp.show('Dashboard');
    const card = cp.page.getByTestId('held-deletions');
    await card.getByText(/3 vouchers are in the cloud but no longer in Tally/).waitFor({ timeout: 90000 });
    await card.getByText(HOSTILE).waitFor();

    const mark = await cp.mark();
    await cp.typedConfirm(card.getByRole('button', { name: 'Remove them from the cloud' }), 'REMOVE');
    await cp.seen(`They are removed at ${HOSTILE}'s next sync, starting now`, { since: mark });
    await until('the removal', async () => {
      const st = await stack.api('/api/status');
      return !st.syncing && Object.keys(st.heldDeletions ?? {}).length === 0 &&
        st.lastRun?.companies?.some((c) => c.companyName === HOSTILE && !(c.warnings ?? []).length);
    }, 90000, 250);
    await card.waitFor({ state: 'hidden' });
  });

  step('a key rotation the cloud refuses leaves the company ticked with its key', async () => {
    await cp.show('Companies');
    await waitIdle();
    const before = mapping(HOSTILE);
    await stack.cloudFault({ path: 'companies*', status: 503, message: 'Provisioning is down for maintenance.', times: 1 });
    const menu = await cp.openRowMenu(HOSTILE);
    const mark = await cp.mark();
    await menu.getByRole('button', { name: 'Rotate key' }).click();
    await cp.seen(/^Provision failed: /, { since: mark });
    await stack.clearCloudFaults();
    assert.equal(await cp.companyCheckbox(HOSTILE).isChecked(), true);
    assert.deepEqual(mapping(HOSTILE), before);
  });

  step('System shows the requirements and TallyPrime\'s details', async () => {
    await cp.show('System');
    await cp.visibleText('TallyPrime running with the gateway enabled').waitFor({ timeout: 30000 });
    await cp.visibleText(`connected on 127.0.0.1:${stack.tallyPort}`).waitFor();
    await cp.visibleText('Internet connection to Korvane').waitFor();
    await cp.visibleText(/^(READY|NEEDS ATTENTION)$/).waitFor();
    // The simulator's licence: its serial masked, its account.
    await cp.visibleText(/^\*+5678$/).waitFor();
    await cp.visibleText('accounts.owner@example.in').waitFor();
  });

  step('Diagnostics shows the version, the log and the outstanding-bills test', async () => {
    await cp.show('Diagnostics');
    await cp.visibleText(/Version v1\.7\.75/).waitFor();
    await cp.visibleText('Auto-update is not configured in this build.').waitFor();
    assert.equal(await cp.page.getByRole('button', { name: 'Check now' }).isDisabled(), true);

    await cp.page.getByRole('button', { name: 'Show recent log' }).click();
    await cp.page.getByRole('button', { name: 'Refresh log' }).waitFor();
    await cp.visibleText(new RegExp(`ui: sign-in ticket exchanged for ${EMAIL.replace('.', '\\.')}`)).waitFor();

    const choice = cp.page.getByRole('combobox').filter({ has: cp.page.getByRole('option', { name: 'Auto (first enabled company)' }) });
    await choice.selectOption({ label: HOSTILE });
    await cp.page.getByRole('button', { name: 'Test outstanding (Bills Receivable/Payable)' }).click();
    await cp.visibleText(/^Working method: /).waitFor({ timeout: 100000 });
    for (const header of ['Method', 'Tally status', 'Receivable', 'Payable', 'Ledger', 'Bill ref', 'Pending']) {
      await cp.page.getByRole('columnheader', { name: header, exact: true }).first().waitFor();
    }
    const q = `company=${encodeURIComponent(HOSTILE)}`;
    assert.deepEqual(cp.apiRequests(/diag\/outstanding/), [`GET /api/diag/outstanding?${q}`]);
  });

  step('every control of every screen is reached by Tab, named, and visibly focused', async () => {
    await cp.show('Companies');
    await cp.openRowMenu(HOSTILE);  // its controls count too
    const problems = {};
    for (const section of SECTIONS) {
      const r = await walkScreen(cp, section);
      assert.ok(r.controls >= 7, `${section}: the sidebar's controls at least were found`);
      for (const kind of ['unreached', 'unnamed', 'noFocusStyle']) {
        if (r[kind].length) problems[`${section} ${kind}`] = r[kind];
      }
    }
    assert.deepEqual(problems, {});
  });

  step('screenshots of every screen at 1280 and 375 pixels', async () => {
    const narrow = await ConsolePage.open(browser, stack.pageUrl(), { width: 375, height: 812 });
    const clears = cp.apiRequests(/company\/clear/).length;
    try {
      await narrow.heading('Dashboard').waitFor();  // signed in and provisioned: lands there
      for (const [page, width] of [[cp, 1280], [narrow, 375]]) {
        for (const section of SECTIONS) {
          await page.show(section);
          if (section === 'System') await page.visibleText(/^(READY|NEEDS ATTENTION)$/).waitFor({ timeout: 30000 });
          if (section === 'Dashboard') await page.visibleText(/^Last run: /).waitFor();
          await page.screenshot(`${width}-${section.toLowerCase().replace(' ', '-')}`);
        }
        await page.show('Companies');
        const menu = await page.openRowMenu(HOSTILE);
        await page.screenshot(`${width}-companies-row-menu`);
        // Cancelling the typed confirmation does nothing, silently.
        await menu.getByRole('button', { name: 'Clear & rebuild' }).click();
        await page.modal().getByRole('textbox').waitFor();
        await page.screenshot(`${width}-typed-confirmation`, { fullPage: false });
        await page.modal().getByRole('button', { name: 'Cancel' }).click();
        await page.modal().waitFor({ state: 'hidden' });
      }
      assert.equal(cp.apiRequests(/company\/clear/).length + narrow.apiRequests(/company\/clear/).length, clears,
        'a cancelled confirmation sends nothing');
      narrow.assertClean();
    } finally {
      await narrow.close();
    }
  });

  step('Tally closed while the page is open: the page says so, and recovers when Tally is back', async () => {
    await cp.show('Dashboard');
    await waitIdle();
    await stack.stopTally();
    const banner = 'Tally is not reachable. Open Tally, load your company, and enable the HTTP Server ' +
      `(Gateway of Tally → F1 > Settings > Connectivity) on port ${stack.tallyPort}.`;
    await cp.visibleText(banner).waitFor({ timeout: 60000 });
    await cp.visibleText('Tally offline').waitFor();
    await cp.visibleText('offline').waitFor();

    await stack.startTally(stack.tallyPort);
    await cp.visibleText('Tally online').waitFor({ timeout: 60000 });
    await cp.visibleText(banner).waitFor({ state: 'hidden' });
    assert.equal(await cp.visibleText('offline').isVisible(), false);
  });

  step('Remove from cloud asks for the word DELETE: a wrong word changes nothing, " delete " removes it', async () => {
    await cp.show('Companies');
    await waitIdle();
    let menu = await cp.openRowMenu(CAFE);
    await cp.typedConfirm(menu.getByRole('button', { name: 'Remove from cloud' }), 'DELETE IT');
    await cp.answerModal('You typed "DELETE IT" — expected DELETE. Nothing was changed.');
    assert.deepEqual(cp.apiRequests(/company\/delete/), []);
    assert.ok(mapping(CAFE).syncApiKey);

    menu = await cp.openRowMenu(CAFE);
    await cp.typedConfirm(menu.getByRole('button', { name: 'Remove from cloud' }), ' delete ', async (dialog) => {
      await dialog.getByText('Delete this company permanently?').waitFor();
    });
    await cp.answerModal(`"${CAFE}" was deleted from the cloud.`);
    assert.equal(mapping(CAFE), undefined, 'the mapping is gone');
    // The list is read afresh: still open in Tally, no longer ticked.
    await until('the list to be redrawn', async () => !(await cp.companyCheckbox(CAFE).isChecked()));
    await cp.companyRow(CAFE).getByText('Not syncing', { exact: true }).waitFor();
    assert.equal(await cp.companyCheckbox(HOSTILE).isChecked(), true);
  });

  step('signing out leaves nothing of the account on any screen', async () => {
    await cp.show('Dashboard');
    await waitIdle();
    await cp.show('Account');
    const mark = await cp.mark();
    await cp.page.getByRole('button', { name: 'Sign out' }).click();
    await cp.seen('Signed out. This PC no longer holds your account. Sign in again to continue.', { since: mark });
    await cp.visibleText('signed out').waitFor();

    for (const m of stack.settings().companies) {
      assert.deepEqual([m.enabled, m.syncApiKey, m.cloudCompanyId ?? ''], [false, '', ''], m.tallyCompanyName);
    }
    const leftovers = {};
    for (const section of SECTIONS) {
      await cp.show(section);
      // What the screen shows, less the connector's own log.
      const text = await cp.page.evaluate(() => {
        let shown = document.body.innerText;
        for (const pre of document.querySelectorAll('pre')) shown = shown.replace(pre.innerText, '');
        return shown;
      });
      const account = [EMAIL, BUSINESS, 'Signed in as', 'Last run:', 'records sent', 'Last sync: just now'];
      if (['Dashboard', 'Account', 'Companies'].includes(section)) account.push(HOSTILE, CAFE, THIRD);
      const found = account.filter((t) => text.includes(t));
      if (found.length) leftovers[section] = found;
    }
    assert.deepEqual(leftovers, {});
    await cp.show('Dashboard');
    await cp.visibleText('You are signed out').waitFor();
    await cp.page.getByRole('button', { name: 'Sign in', exact: true }).filter({ visible: true }).waitFor();
    await cp.show('Companies');
    assert.equal(await cp.page.getByRole('button', { name: 'Detect companies in Tally' }).filter({ visible: true }).count(), 0);
    assert.equal(await cp.page.getByRole('checkbox').filter({ visible: true }).count(), 0);
  });
});
