// The console page: its state, screens, polling and boot.

import { $, append, el, paintPill, pill, plural, setKids, setText, sleep } from "./dom.js";
import { applyPeriod, currentFYStart, exactOption, fyLabel, lateEntriesYearEnd, localWhen, parseTime, relativeTime, yearOptions } from "./calendar.js";
import { alertDialog, confirmDialog, toast, typedConfirm } from "./dialogs.js";
import { proofBlock } from "./books.js";
import { call, consoleKey, get, keepKey, onLocked, post, q, takeKeyFromAddress } from "./api.js";
import { renderHeldDeletions } from "./deletions.js";

// ---------------------------------------------------------------------------
// Page state: what the page last read. Every decision that matters is the
// server's; these are only copies.

let settings = null;       // "/api/settings", copied, edited and posted back whole
let settingsTag = "";      // its ETag, which a save names
let session = null;        // "/api/session"
let detected = [];         // companies from the last detection: name, gstin, state
let detectedKnown = false; // detection answered at least once since load
let meta = null;           // "/api/meta"
let status = null;         // "/api/status"

function signedIn() {
  return !!(session && session.loggedIn);
}

// A cycle runs when "syncing" is set or a company is named as current.
function isRunning(st) {
  return !!(st && (st.syncing === true || (typeof st.currentCompany === "string" && st.currentCompany !== "")));
}

// Tally is busy elsewhere when it is busy while no cycle of ours runs.
function busyElsewhere(st) {
  return !!(st && st.tallyBusy === true && !isRunning(st));
}

function companies() {
  return (settings && Array.isArray(settings.companies)) ? settings.companies : [];
}

function findMapping(name) {
  return companies().find((c) => c.tallyCompanyName === name) || null;
}

// The server says whether a company has a sync key; the key itself never
// reaches the page.
function hasKey(m) {
  return !!(m && m.hasSyncKey === true);
}

function isProvisioned(m) {
  return hasKey(m) && typeof m.cloudCompanyId === "string" && m.cloudCompanyId.trim() !== "";
}

function detectedCompany(name) {
  return detected.find((d) => d.name === name) || null;
}

// Without a key that the connector accepts nothing of the console is
// shown, only how to open it.
function showLocked() {
  // A poll refused while this page signs out used the key it replaces.
  if (signingOut || !$("locked").hidden) return;
  $("app").hidden = true;
  $("locked").hidden = false;
  clearTimeout(pollTimer);
}

onLocked(showLocked);

// ---------------------------------------------------------------------------
// Sections.

const SECTION_TITLES = {
  dashboard: "Dashboard",
  account: "Account",
  companies: "Companies",
  settings: "Settings",
  start: "Getting started",
  system: "System",
  diagnostics: "Diagnostics",
};
let currentSection = "";

function showSection(name) {
  if (!SECTION_TITLES[name]) name = "dashboard";
  currentSection = name;
  for (const section of document.querySelectorAll("main > .section")) {
    section.hidden = section.dataset.section !== name;
  }
  for (const button of document.querySelectorAll(".nav button")) {
    if (button.dataset.section === name) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  setText("page-title", SECTION_TITLES[name]);
  if (name === "system") loadSystem();
}

// ---------------------------------------------------------------------------
// Settings form.

let periodOptions = [];
// Whether the user changed the year choice since the form was filled. A
// saved period that is no whole year shows as the nearest option; only
// "Save settings" or a real change of the choice replaces it, never the
// silent saves behind a tick or the auto-update box.
let periodTouched = false;

// The form's fields as a record shows them.
function formValues(record) {
  const num = (v, fallback) => (typeof v === "number" ? v : fallback);
  return {
    tallyHost: record.tallyHost || "",
    tallyPort: record.tallyPort || 9000,
    upSyncMinutes: record.upSyncMinutes || 15,
    autoUpdate: !!record.autoUpdate,
    tallyThrottleMs: num(record.tallyThrottleMs, 400),
    masterChunkSize: num(record.masterChunkSize, 0),
    voucherChunkSize: num(record.voucherChunkSize, 3000),
    lateEntries: lateEntriesOpen(record),
  };
}

// Whether the year just ended is still synced for its late entries: only
// from April to September, until the user marks it closed.
function lateEntriesOpen(record) {
  const end = lateEntriesYearEnd();
  return !!end && !(record.closedYearEnd && record.closedYearEnd >= end);
}

function fillSettingsForm() {
  if (!settings) return;
  const shown = formValues(settings);
  for (const [id, value] of Object.entries(shown)) {
    if (typeof value === "boolean") $(id).checked = value;
    else $(id).value = value;
  }
  setText("help-port", String(settings.tallyPort || 9000));
  $("late-entries-field").hidden = !lateEntriesYearEnd();
  setText("late-entries-label", "Keep syncing late entries to " + fyLabel(currentFYStart() - 1) + " until 30 September");
  periodOptions = yearOptions();
  setKids($("syncPeriod"), periodOptions.map((o) => el("option", { value: o.value }, o.label)));
  selectSavedPeriod();
  periodTouched = false;
}

// No dates: this financial year. Dates of an option: that option. Anything
// else: the option with the same start (else the first), with a warning
// that the saved period is not a whole year and stays in force until Save.
function selectSavedPeriod() {
  const from = settings.syncFromDate || "";
  const to = settings.syncToDate || "";
  const warning = $("period-warning");
  let chosen = null;
  if (!from && !to) chosen = periodOptions[0];
  else chosen = exactOption(periodOptions, from, to);
  if (chosen) {
    $("syncPeriod").value = chosen.value;
    warning.hidden = true;
    return;
  }
  const sameStart = periodOptions.find((o) => o.from === from) || periodOptions[0];
  $("syncPeriod").value = sameStart.value;
  setText(warning, "The saved sync period (" + (from || "the beginning") + " to " + (to || "today") +
    ") is not a whole financial year, so part-year totals will not tie to the ledger. " +
    "Until you press Save settings, the saved period is the one that is synced.");
  warning.hidden = false;
}

function clampField(id, min, max, fallback) {
  const input = $(id);
  let n = Number(input.value);
  if (input.value.trim() === "" || !Number.isFinite(n)) n = fallback;
  n = Math.min(max, Math.max(min, Math.round(n)));
  input.value = n;
  return n;
}

function intField(id) {
  const n = parseInt($(id).value, 10);
  return Number.isFinite(n) ? n : 0;
}

// Copies the form into a settings record: the fields whose value differs
// from what the form showed for `base` (the record it was filled from),
// and those the record lacks. A field the user left alone thus keeps the
// record's value, which a change made elsewhere may have set since.
function readSettingsForm(target, withPeriod, base) {
  const shown = formValues(base);
  const form = {
    tallyHost: $("tallyHost").value,
    tallyPort: intField("tallyPort"),
    upSyncMinutes: intField("upSyncMinutes"),
    autoUpdate: $("autoUpdate").checked,
    tallyThrottleMs: clampField("tallyThrottleMs", 0, 5000, 400),
    masterChunkSize: clampField("masterChunkSize", 0, 50000, 0),
    voucherChunkSize: clampField("voucherChunkSize", 0, 100000, 3000),
  };
  for (const [key, value] of Object.entries(form)) {
    if (value !== shown[key] || target[key] === undefined) target[key] = value;
  }
  const yearEnd = lateEntriesYearEnd();
  const late = $("lateEntries").checked;
  if (yearEnd && late !== shown.lateEntries) {
    if (late) delete target.closedYearEnd;
    else target.closedYearEnd = yearEnd;
  }
  const option = periodOptions.find((o) => o.value === $("syncPeriod").value);
  if (option && withPeriod && (option.from !== base.syncFromDate || (option.to || undefined) !== base.syncToDate)) {
    applyPeriod(target, option);
  }
}

// Saves an edit of the settings: `edit` changes a copy of the record last
// read, which is posted with that record's tag. When the server's record
// changed meanwhile (a save in another tab, a sign-out, the engine
// clearing a rejected key or following a renamed company) it answers 409
// with its current record, and the edit is made again on that one, so
// that the user's change goes through without undoing the other.
async function putSettings(edit) {
  if (!settings) throw new Error("the settings were not read; reload this page");
  const base = settings;
  let changedElsewhere = false;
  for (let attempt = 0; attempt < 3; attempt++) {
    const next = JSON.parse(JSON.stringify(settings));
    edit(next, base);
    const r = await call("POST", "/api/settings", next, { ifMatch: settingsTag, tagged: true });
    if (r.status === 409) {
      adoptSettings(r.body, r.etag);
      changedElsewhere = true;
      continue;
    }
    adoptSettings(next, r.etag);
    // The form shows what is saved now, the change made elsewhere too.
    if (changedElsewhere) fillSettingsForm();
    return r.body;
  }
  throw new Error("the settings kept changing while saving; try again");
}

function adoptSettings(record, etag) {
  if (!Array.isArray(record.companies)) record.companies = [];
  settings = record;
  settingsTag = etag;
}

// The mapping of a company in a settings record, added (with `fresh`'s
// fields) when there is none.
function mappingIn(record, name, fresh) {
  let m = record.companies.find((c) => c.tallyCompanyName === name);
  if (!m) {
    const d = detectedCompany(name);
    m = { tallyCompanyName: name, gstin: (d && d.gstin) || "", state: (d && d.state) || "", enabled: false, ...fresh };
    record.companies.push(m);
  }
  return m;
}

// The Settings form's save: the form's values and the rest of settings,
// with `more` (a further edit of the record) when given.
// explicit: the user pressed Save settings.
async function saveSettings(explicit, more) {
  if (!settings) throw new Error("the settings were not read; reload this page");
  const withPeriod = !!explicit || periodTouched;
  const answer = await putSettings((record, base) => {
    readSettingsForm(record, withPeriod, base);
    if (more) more(record);
  });
  if (withPeriod) {
    periodTouched = false;
    $("period-warning").hidden = true;
  }
  setText("help-port", String(settings.tallyPort || 9000));
  return answer;
}

async function onSaveClick() {
  const button = $("btn-save");
  button.disabled = true;
  try {
    const answer = await saveSettings(true);
    const problems = answer && Array.isArray(answer.problems) ? answer.problems : [];
    if (problems.length) toast("Saved with warnings: " + problems[0], "warn");
    else toast("Settings saved", "ok");
  } catch (e) {
    toast("Save failed: " + e.message, "bad");
  } finally {
    button.disabled = false;
  }
  drawCompanies();
}

async function onAutoUpdateChange() {
  try {
    await saveSettings();
  } catch (e) {
    toast("Save failed: " + e.message, "bad");
  }
}

async function loadSettings() {
  const r = await call("GET", "/api/settings", undefined, { tagged: true });
  adoptSettings(r.body, r.etag);
  return settings;
}

// ---------------------------------------------------------------------------
// Meta and version.

function applyMeta() {
  if (!meta) return;
  const version = meta.version || "";
  setText("side-version", "v" + version);
  setText("about-version", "Version v" + version);
  setText("m-version", "v" + version);
  if (meta.configPath) {
    setText("about-config", "Settings file: " + meta.configPath).hidden = false;
  }
  if (meta.diagDir) {
    setText("diag-dir", "Raw responses are also saved here: " + meta.diagDir).hidden = false;
  }
  if (meta.logPath) {
    setText("log-path", "Log file: " + meta.logPath).hidden = false;
  }
  if (meta.updateEnabled === false) {
    setText("update-status", "Auto-update is not configured in this build.");
    $("btn-update-check").disabled = true;
  }
}

// ---------------------------------------------------------------------------
// Account: sign-in, sign-out, and the view of who is signed in.

let signInPoll = null; // { until, timer }

function renderAccount() {
  const inside = signedIn();
  $("account-in").hidden = !inside;
  $("account-out").hidden = inside;
  if (inside) {
    const s = session;
    const line = $("account-line");
    setKids(line, "Signed in as ", el("strong", {}, s.email || ""));
    const tenant = s.tenantName || (s.tenantId || "").slice(0, 8);
    if (tenant) append(line, [" · " + tenant]);
    if (s.tallyInstallationId) append(line, [" · Tally " + (s.tallySerial || "")]);
    const person = [s.fullName, s.role].filter(Boolean).join(" · ");
    setText("account-person", person).hidden = !person;
  }
  renderHeld();
  renderSignedInOut();
}

// A sign-in that the connector holds because it was not started here
// (or would switch accounts): the user accepts or declines it.
function renderHeld() {
  const held = session && session.held;
  $("held-signin").hidden = !held;
  if (held) setText("held-question", "Sign in as " + (held.email || "") + "?");
}

async function answerHeld(accept) {
  for (const id of ["btn-held-yes", "btn-held-no"]) $(id).disabled = true;
  try {
    await post("/api/auth/held", { accept });
    toast(accept ? "Signed in" : "Sign-in declined", accept ? "ok" : "");
  } catch (e) {
    toast((accept ? "Sign-in failed: " : "Could not decline: ") + e.message, "bad");
  } finally {
    for (const id of ["btn-held-yes", "btn-held-no"]) $(id).disabled = false;
  }
  if (accept) await afterSignIn();
  else await reloadSession();
}

// Signed out, nothing of the last account stays on screen: the health card
// and the company list give way to a sign-in card.
function renderSignedInOut() {
  const inside = signedIn();
  $("signedout-dashboard").hidden = inside;
  $("signedout-companies").hidden = inside;
  $("health-card").hidden = !inside;
  $("lastrun-card").hidden = !inside;
  $("companies-card").hidden = !inside;
  $("btn-detect").hidden = !inside;
  if (!inside) clearRunFields();
}

// opened: whether the connector opened a browser itself; the link is then
// offered only in case none showed.
function setSignInWait(text, link, opened) {
  for (const node of document.querySelectorAll(".js-signin-wait")) {
    if (!text) {
      node.hidden = true;
      node.replaceChildren();
      continue;
    }
    setKids(node, text);
    if (link) {
      const a = el("a", { href: link, target: "_blank", rel: "noopener noreferrer" }, "open the sign-in page");
      append(node, opened ? [" If no browser window opened, ", a, "."] : [" ", a, "."]);
    }
    node.hidden = false;
  }
}

async function startSignIn() {
  let answer;
  try {
    answer = await post("/api/auth/signin");
  } catch (e) {
    toast("Could not open sign-in: " + e.message, "bad");
    return;
  }
  const url = answer && typeof answer.url === "string" && /^https?:\/\//i.test(answer.url) ? answer.url : "";
  // Say what really happened: the connector may not open a browser itself.
  const opened = !!(answer && answer.opened);
  const text = opened ? "Continue in your browser. If it asks, allow it to open Korvane."
    : "Sign in in your browser: open the sign-in page below. If it asks, allow it to open Korvane.";
  toast(text);
  setSignInWait(opened ? text : "Sign in in your browser. If it asks, allow it to open Korvane. To start,", url, opened);
  stopSignInPoll();
  signInPoll = { until: Date.now() + 5 * 60 * 1000, timer: null };
  signInPoll.timer = setTimeout(pollSignIn, 2000);
}

function stopSignInPoll() {
  if (signInPoll && signInPoll.timer) clearTimeout(signInPoll.timer);
  signInPoll = null;
}

async function pollSignIn() {
  if (!signInPoll) return;
  let answer = null;
  try {
    answer = await get("/api/session");
  } catch (e) { /* keep waiting */ }
  if (!signInPoll) return;
  if (answer && answer.held && !(session && session.held)) {
    // The ticket came, but would switch accounts: the user is asked.
    session = answer;
    renderAccount();
  }
  if (answer && answer.loggedIn && !answer.held) {
    stopSignInPoll();
    setSignInWait("");
    toast("Signed in", "ok");
    await afterSignIn();
    return;
  }
  if (Date.now() >= signInPoll.until) {
    stopSignInPoll();
    setSignInWait("Sign-in was not completed. Press Sign in to try again.");
    return;
  }
  signInPoll.timer = setTimeout(pollSignIn, 2000);
}

async function reloadSession() {
  try {
    session = await get("/api/session");
  } catch (e) { /* keep the last known session */ }
  renderAccount();
}

async function afterSignIn() {
  await reloadSession();
  if (signedIn()) await land();
}

// After a sign-in: the server may have dropped mappings this account does
// not own, so settings are read again. With a provisioned company, the
// Dashboard; with none, Companies and an automatic detection.
async function land() {
  try {
    await loadSettings();
  } catch (e) { /* keep the last copy */ }
  drawCompanies();
  if (companies().some(hasKey)) {
    showSection("dashboard");
  } else {
    showSection("companies");
    detect(true);
  }
  renderStatus();
}

let signingOut = false;

async function signOut() {
  const st = status;
  if (isRunning(st)) {
    const where = st.currentCompany ? " (" + st.currentCompany + ")" : "";
    const ok = await confirmDialog("Sign out?",
      "A sync is in progress" + where + ". Signing out stops it, and nothing will sync until you sign back in.\n\nSign out anyway?");
    if (!ok) return;
  }
  const button = $("btn-signout");
  button.disabled = true;
  let answer;
  signingOut = true;
  try {
    answer = await post("/api/auth/logout");
  } catch (e) {
    signingOut = false;
    toast("Sign-out failed: " + e.message, "bad");
    button.disabled = false;
    return;
  }
  // Sign-out replaces the console's key: this page goes on with the new one.
  if (typeof answer.consoleKey === "string" && answer.consoleKey) keepKey(answer.consoleKey);
  signingOut = false;
  button.disabled = false;
  toast((answer.stoppedSync ? "Signed out — the sync in progress was stopped." : "Signed out.") +
    " This PC no longer holds your account. Sign in again to continue.");
  // The server cleared every key and tick: the old copy must not be saved.
  status = null;
  try {
    await loadSettings();
  } catch (e) { /* the view is emptied below regardless */ }
  await reloadSession();
  drawCompanies();
  renderStatus();
  showSection("account");
}

// ---------------------------------------------------------------------------
// Status display.

function tallyWord(st) {
  if (!st) return ["checking…", ""];
  if (!st.tallyOnline) return ["offline", "bad"];
  if (busyElsewhere(st)) return ["busy elsewhere", "warn"];
  return ["online", "ok"];
}

function syncWord(st) {
  if (!st) return ["checking…", ""];
  if (isRunning(st)) return ["syncing…", "warn"];
  if (st.signedOut || !signedIn()) return ["signed out", "bad"];
  if (st.paused) return ["automatic sync off", "bad"];
  return ["idle", "ok"];
}

function paintTopPill(id, label, word, kind) {
  const node = $(id);
  node.className = "pill" + (kind ? " " + kind : "");
  setKids(node, el("b", {}, label), " ", el("span", { class: "pill-word" }, word));
}

function isPaused() {
  if (status && typeof status.paused === "boolean") return status.paused;
  return !!(settings && settings.syncPaused);
}

function renderStatus() {
  const st = status;
  const running = isRunning(st);
  const [tw, tk] = tallyWord(st);
  const [sw, sk] = syncWord(st);
  paintTopPill("top-tally", "Tally", tw, tk);
  paintTopPill("top-sync", "Sync", sw, sk);
  paintPill($("dash-tally"), tw, tk);
  paintPill($("dash-sync"), sw, sk);
  const online = !!(st && st.tallyOnline);
  setText("side-tally", "Tally " + (online ? "online" : "offline"));
  $("side-dot").className = "dot" + (st ? (online ? " ok" : " bad") : "");

  // Buttons: only the status display enables them again.
  const paused = isPaused();
  setText("btn-pause", paused ? "Start automatic sync" : "Stop automatic sync");
  for (const id of ["btn-sync-now", "btn-resync-all"]) {
    const b = $(id);
    b.disabled = running;
    b.title = running ? "A sync is already running" : "";
  }
  $("btn-pause").disabled = false;

  renderSignedInOut();
  if (signedIn() && st && !st.signedOut) renderHealth(st, running);
  paintCompanyStatuses();
}

function clearRunFields() {
  setText("last-sync", "");
  $("last-error").hidden = true;
  setText("last-error", "");
  $("failed-badge").hidden = true;
  $("banner-offline").hidden = true;
  $("banner-busy").hidden = true;
  $("progress").hidden = true;
  $("progress").replaceChildren();
  setText("last-run-summary", "No sync has finished yet.");
  $("last-run-wrap").hidden = true;
  $("last-run-table").tBodies[0].replaceChildren();
  lastTableKey = "";
  $("proof-card").hidden = true;
  $("books-proof").replaceChildren();
  lastProofKey = "";
}

function newestSync(st) {
  let newest = null;
  const consider = (text) => {
    const d = parseTime(text);
    if (d && (!newest || d > newest)) newest = d;
  };
  const cursors = st.cursors && typeof st.cursors === "object" ? st.cursors : {};
  for (const entities of Object.values(cursors)) {
    if (!entities || typeof entities !== "object") continue;
    for (const cursor of Object.values(entities)) consider(cursor && cursor.lastSyncedAt);
  }
  if (st.lastRun) consider(st.lastRun.finishedAt);
  return newest;
}

function renderHealth(st, running) {
  if (running) {
    setText("last-sync", "Syncing now…");
  } else {
    const newest = newestSync(st);
    setText("last-sync", newest ? "Last sync: " + relativeTime(newest) + " (" + localWhen(newest) + ")" : "Last sync: never");
  }
  const error = typeof st.lastRunError === "string" ? st.lastRunError : "";
  setText("last-error", error).hidden = !error;

  const failures = Number(st.consecutiveFailures) || 0;
  const badge = $("failed-badge");
  badge.hidden = failures <= 0;
  if (failures > 0) badge.textContent = failures + " failed cycle" + (failures > 1 ? "s" : "");

  const offline = !st.tallyOnline;
  const port = (settings && settings.tallyPort) || 9000;
  setText("banner-offline", "Tally is not reachable. Open Tally, load your company, and enable the HTTP Server (Gateway of Tally → F1 > Settings > Connectivity) on port " + port + ".").hidden = !offline;
  $("banner-busy").hidden = offline || !busyElsewhere(st);

  renderProgress(st, running);
  renderHeldDeletions(st);
  renderLastRun(st);
  renderBooksProof(st);
}

function renderProgress(st, running) {
  const box = $("progress");
  box.hidden = !running;
  if (!running) {
    box.replaceChildren();
    return;
  }
  const entries = st.progress && typeof st.progress === "object" ? Object.entries(st.progress) : [];
  if (entries.length === 0) {
    setKids(box, el("p", { class: "muted" }, (st.currentCompany || "Tally") + " — starting…"));
    return;
  }
  setKids(box, entries.map(([name, p]) => {
    const done = Number(p && p.done) || 0;
    const total = Number(p && p.total) || 0;
    const pct = total > 0 ? Math.max(0, Math.min(100, (done / total) * 100)) : 0;
    const bar = el("div", { class: "bar", role: "progressbar", "aria-label": "Progress of " + name, "aria-valuemin": 0, "aria-valuemax": 100 });
    if (total > 0) {
      bar.setAttribute("aria-valuenow", String(Math.round(pct)));
      // Through the style object: the page's policy refuses style attributes.
      const fill = el("span");
      fill.style.width = pct.toFixed(1) + "%";
      bar.append(fill);
    }
    return el("div", { class: "progress-item", "data-company": name },
      el("div", { class: "progress-head" },
        el("strong", { class: "break" }, name),
        el("span", { class: "phase" }, (p && p.phase) || "working…", total > 0 ? " · " + done + " / " + total : "")),
      bar);
  }));
}

let lastTableKey = "";

function voucherCursorTime(st, company) {
  const c = st.cursors && st.cursors[company];
  return c && c.vouchers ? parseTime(c.vouchers.lastSyncedAt) : null;
}

function renderLastRun(st) {
  const run = st.lastRun;
  const list = run && Array.isArray(run.companies) ? run.companies : [];
  // Redrawn only when something shown changed, so open fold-outs stay open.
  const key = JSON.stringify([list, list.map((c) => { const d = voucherCursorTime(st, c.companyName); return d ? d.getTime() : 0; })]);
  if (key === lastTableKey) return;
  lastTableKey = key;
  const body = $("last-run-table").tBodies[0];
  if (!run) {
    setText("last-run-summary", "No sync has finished yet.");
    $("last-run-wrap").hidden = true;
    body.replaceChildren();
    return;
  }
  let sent = 0;
  let failed = 0;
  for (const c of list) {
    sent += (Number(c.ledgers) || 0) + (Number(c.stockItems) || 0) + (Number(c.voucherTypes) || 0) +
      (Number(c.costCentres) || 0) + (Number(c.vouchers) || 0) + (Number(c.outstanding) || 0);
    failed += Number(c.recordsFailed) || 0;
  }
  setText("last-run-summary", "Last run: " + sent + " records sent, " + failed + " failed");
  $("last-run-wrap").hidden = list.length === 0;
  setKids(body, list.map((c) => {
    const when = voucherCursorTime(st, c.companyName);
    const failedCount = Number(c.recordsFailed) || 0;
    return el("tr", { "data-company": c.companyName },
      el("th", { scope: "row", class: "break" }, c.companyName || ""),
      el("td", { class: "num", "data-label": "Vouchers found" }, c.vouchersScanned ?? 0),
      el("td", { class: "num", "data-label": "Vouchers sent" }, c.vouchers ?? 0),
      el("td", { class: "num", "data-label": "Failed" }, failedCount === 0 ? "—" : failedCount),
      el("td", { class: "num", "data-label": "Outstanding bills" }, c.outstanding ?? 0),
      el("td", { "data-label": "Last sync" }, when ? localWhen(when) : "—"),
      el("td", { "data-label": "Status" }, statusCell(c)));
  }));
}

let lastProofKey = "";

// The proofs of the last full scans, for the companies ticked with a key,
// in the settings' order.
function renderBooksProof(st) {
  const proofs = st.booksProof && typeof st.booksProof === "object" ? st.booksProof : {};
  const names = companies().filter(hasKey).map((m) => m.tallyCompanyName)
    .filter((name) => proofs[name] && typeof proofs[name] === "object");
  // Redrawn only when something shown changed.
  const key = JSON.stringify(names.map((name) => [name, proofs[name]]));
  if (key === lastProofKey) return;
  lastProofKey = key;
  $("proof-card").hidden = names.length === 0;
  setKids($("books-proof"), names.map((name) => proofBlock(name, proofs[name])));
}

// The status of one company's run adds up independent signals.
function statusCell(c) {
  const cell = el("div", { class: "status-cell" });
  const errors = Array.isArray(c.errors) ? c.errors : [];
  const warnings = Array.isArray(c.warnings) ? c.warnings : [];
  const samples = Array.isArray(c.failureSamples) ? c.failureSamples : [];
  const failed = Number(c.recordsFailed) || 0;
  if (errors.length) cell.append(pill(errors[0], "bad"));
  if (warnings.length) {
    cell.append(pill(warnings[0], "warn"));
    if (warnings.length > 1) {
      cell.append(el("details", {},
        el("summary", {}, "All " + warnings.length + " warnings"),
        el("ul", {}, warnings.map((w) => el("li", { class: "break" }, w)))));
    }
  }
  if (failed > 0) {
    cell.append(pill("partial", "warn"));
    cell.append(el("details", {},
      el("summary", {}, failed + " records skipped"),
      samples.length ? el("ul", {}, samples.map((s) => el("li", { class: "break" }, s)))
        : el("p", { class: "muted" }, "The cloud gave no details.")));
  }
  if (!errors.length && !warnings.length && failed === 0) cell.append(pill("ok", "ok"));
  const pushed = Number(c.outboxPushed) || 0;
  const outFailed = Number(c.outboxFailed) || 0;
  if (pushed > 0 || outFailed > 0) {
    cell.append(el("span", { class: "small muted" }, "Portal→Tally: " + pushed + " pushed, " + outFailed + " failed"));
  }
  return cell;
}

// ---------------------------------------------------------------------------
// Status polling: every 4 s, or every 500 ms for 6 s after an action that
// starts or stops a cycle, until a running cycle has been seen.

let fastUntil = 0;
let seenRunning = false;
let pollTimer = null;
let pollInFlight = null;
let pollAgain = false;

async function refreshStatus() {
  let st;
  try {
    st = await get("/api/status");
  } catch (e) {
    return status; // refresh only: keep the last known state
  }
  status = st;
  if (isRunning(st)) seenRunning = true;
  if (!!st.signInHeld !== !!(session && session.held)) {
    await reloadSession();
  } else if (st.signedOut && signedIn()) {
    // The session ended elsewhere (expired, or signed out in another tab).
    await reloadSession();
  } else if (st.signedOut === false && !signedIn() && !signInPoll) {
    // Signed in elsewhere, for example through a link handed to the program.
    await reloadSession();
    if (signedIn()) await land();
  }
  renderStatus();
  return st;
}

function pollDelay() {
  return Date.now() < fastUntil && !seenRunning ? 500 : 4000;
}

async function pollOnce() {
  clearTimeout(pollTimer);
  if (pollInFlight) {
    pollAgain = true;
    return pollInFlight;
  }
  pollInFlight = refreshStatus();
  try {
    await pollInFlight;
  } finally {
    pollInFlight = null;
  }
  if (pollAgain) {
    pollAgain = false;
    return pollOnce();
  }
  clearTimeout(pollTimer);
  if (!$("locked").hidden) return;
  pollTimer = setTimeout(pollOnce, pollDelay());
}

function nudge() {
  fastUntil = Date.now() + 6000;
  seenRunning = false;
  pollOnce();
}

// A fresh status, for actions that must not overlap a cycle.
async function freshStatus() {
  try {
    const st = await get("/api/status");
    status = st;
    renderStatus();
    return st;
  } catch (e) {
    return status;
  }
}

// ---------------------------------------------------------------------------
// Dashboard buttons.

// Starts a cycle of every company from a Dashboard button, unless one runs.
// Only the status display enables the button again.
async function startCycle(buttonId, path, started) {
  if (isRunning(status)) {
    toast("A sync is already running — wait for it to finish", "warn");
    return;
  }
  $(buttonId).disabled = true;
  try {
    await post(path);
    toast(started, "ok");
  } catch (e) {
    toast("Sync failed: " + e.message, "bad");
  }
  nudge();
}

const onSyncNow = () => startCycle("btn-sync-now", "/api/sync/run", "Sync started");
const onResyncAll = () => startCycle("btn-resync-all", "/api/sync/resync",
  "Full re-sync started — this re-uploads everything");

async function onPauseToggle() {
  const button = $("btn-pause");
  const pausing = !isPaused();
  button.disabled = true;
  try {
    const answer = await post("/api/sync/pause", { paused: pausing });
    if (pausing) {
      toast(answer.stoppedInFlight ? "Automatic sync stopped, and the cycle in progress was cancelled" : "Automatic sync stopped", "ok");
    } else {
      toast("Automatic sync started", "ok");
    }
    if (status) status.paused = pausing;
    // The server stored syncPaused; saving the old copy later would undo it.
    try {
      await loadSettings();
    } catch (e) {
      if (settings) settings.syncPaused = pausing;
    }
  } catch (e) {
    toast("Could not change automatic sync: " + e.message, "bad");
  }
  renderStatus();
  nudge();
}

// ---------------------------------------------------------------------------
// Companies.

const rowRefs = new Map(); // name -> { li, tick, status, menuButton, menu, stop, resync, clear }
let openMenuName = null;
let rowSeq = 0;
// The row control to focus once the list is drawn again: a tick box that
// was disabled while its save ran has lost the focus by then.
let focusAfterDraw = null; // { name, role }

function companyNames() {
  const names = [];
  const seen = new Set();
  for (const d of detected) {
    if (!seen.has(d.name)) {
      seen.add(d.name);
      names.push(d.name);
    }
  }
  for (const c of companies()) {
    const name = c.tallyCompanyName;
    if (name && !seen.has(name)) {
      seen.add(name);
      names.push(name);
    }
  }
  return names;
}

function companyWords(name) {
  const m = findMapping(name);
  if (detectedKnown && !detectedCompany(name)) {
    return ["Closed in Tally", "bad", "Open it in TallyPrime: it cannot be synced while it is closed."];
  }
  if (status && status.progress && Object.prototype.hasOwnProperty.call(status.progress, name)) {
    return ["Syncing now…", "ok", ""];
  }
  if (!m || !m.enabled) return ["Not syncing", "", ""];
  if (!hasKey(m)) return [signedIn() ? "Setting up…" : "Sign in to sync this", "", ""];
  if (isPaused()) return ["Automatic sync is off", "warn", ""];
  return ["Every " + ((settings && settings.upSyncMinutes) || 15) + " min", "", ""];
}

function drawCompanies() {
  const list = $("company-list");
  const activeRow = document.activeElement && document.activeElement.closest ? document.activeElement.closest(".company-row") : null;
  let focusedName = activeRow ? activeRow.dataset.company : null;
  let focusedRole = activeRow ? document.activeElement.dataset.role : null;
  if (focusAfterDraw) {
    focusedName = focusAfterDraw.name;
    focusedRole = focusAfterDraw.role;
    focusAfterDraw = null;
  }
  rowRefs.clear();
  const names = companyNames();
  setKids(list, names.map((name) => companyRow(name)));
  list.hidden = names.length === 0;
  $("companies-empty").hidden = names.length !== 0;
  if (openMenuName !== null && !rowRefs.has(openMenuName)) openMenuName = null;
  if (focusedName !== null && rowRefs.has(focusedName) && focusedRole) {
    const target = rowRefs.get(focusedName).li.querySelector("[data-role=\"" + focusedRole + "\"]");
    if (target && !target.hidden) target.focus();
  }
  paintCompanyStatuses();
  fillOutstandingChoice();
}

function companyRow(name) {
  const n = ++rowSeq;
  const m = findMapping(name);
  const d = detectedCompany(name);
  const tickId = "co-tick-" + n;
  const menuId = "co-menu-" + n;
  const tick = el("input", { type: "checkbox", id: tickId, "data-role": "tick", checked: !!(m && m.enabled) });
  tick.addEventListener("change", () => onTick(name, tick.checked, tick));
  const gstin = (d && d.gstin) || (m && m.gstin) || "";
  const stateName = (d && d.state) || (m && m.state) || "";
  const sub = [gstin ? "GSTIN " + gstin : "", stateName].filter(Boolean).join(" · ");
  const statusWord = el("span", { class: "pill", "data-testid": "company-status" });
  statusWord.dataset.extraClass = "company-status";
  const open = openMenuName === name;
  const menuButton = el("button", {
    type: "button", class: "menu-btn", "data-role": "menu",
    "aria-label": "Actions for " + name, "aria-expanded": open ? "true" : "false", "aria-controls": menuId,
  }, "⋯");
  const menu = el("div", { class: "company-menu", id: menuId, role: "group", "aria-label": "Actions for " + name, hidden: !open });
  const refs = { tick, status: statusWord, menuButton, menu, stop: null, resync: null, clear: null };
  menuButton.addEventListener("click", () => toggleMenu(name));
  menu.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      toggleMenu(name, false);
      menuButton.focus();
    }
  });

  // Financial year of this company alone.
  const periodId = "co-period-" + n;
  const select = el("select", { id: periodId, "data-role": "period" });
  const options = yearOptions();
  append(select, [el("option", { value: "" }, "Use the setting in Settings"), options.map((o) => el("option", { value: o.value }, o.label))]);
  const from = (m && m.syncFromDate) || "";
  const to = (m && m.syncToDate) || "";
  if (!from && !to) {
    select.value = "";
  } else {
    const match = exactOption(options, from, to);
    if (match) {
      select.value = match.value;
    } else {
      select.append(el("option", { value: "custom", disabled: true }, "Own period (" + (from || "start") + " to " + (to || "today") + ")"));
      select.value = "custom";
    }
  }
  select.addEventListener("change", () => onCompanyPeriod(name, select.value, options));
  append(menu, [el("div", { class: "field" },
    el("label", { for: periodId }, "Financial year"),
    select,
    el("span", { class: "help" }, "Overrides the financial year in Settings for this company only."))]);

  if (isProvisioned(m)) {
    const b = (label, handler, extra) => {
      const button = el("button", Object.assign({ type: "button", class: "btn small", "data-role": label }, extra || {}), label);
      button.addEventListener("click", () => handler(name, button));
      return button;
    };
    refs.stop = b("Stop", onRowStop);
    refs.resync = b("Re-sync everything", onRowResync);
    refs.clear = b("Clear & rebuild", onRowClear, { class: "btn small danger" });
    append(menu, [el("div", { class: "menu-actions" },
      b("Sync now", onRowSyncNow),
      refs.stop,
      refs.resync,
      b("Rotate key", (nm) => provision(nm)),
      refs.clear,
      b("Remove from cloud", onRowDelete, { class: "btn small danger" }))]);
  }

  const li = el("li", { class: "company-row", "data-company": name, "data-testid": "company-row" },
    el("div", { class: "company-main" },
      tick,
      el("div", { class: "company-name" },
        el("label", { for: tickId }, name),
        sub ? el("span", { class: "sub" }, sub) : null),
      statusWord,
      menuButton),
    menu);
  refs.li = li;
  rowRefs.set(name, refs);
  return li;
}

function toggleMenu(name, force) {
  for (const [other, refs] of rowRefs) {
    const open = other === name ? (force === undefined ? refs.menu.hidden : force) : false;
    refs.menu.hidden = !open;
    refs.menuButton.setAttribute("aria-expanded", open ? "true" : "false");
    if (other === name) openMenuName = open ? name : null;
  }
}

// Repaints the status words and the menus' running state without redrawing
// the list, so that an open menu stays open.
function paintCompanyStatuses() {
  const running = isRunning(status);
  const current = running ? (status.currentCompany || "") : "";
  const why = running ? (current ? "A sync of " + current + " is running" : "A sync is running") : "";
  for (const [name, refs] of rowRefs) {
    const [word, kind, title] = companyWords(name);
    paintPill(refs.status, word, kind, title);
    if (refs.stop) refs.stop.hidden = !(running && current === name);
    for (const b of [refs.resync, refs.clear]) {
      if (!b || b.dataset.busy) continue;
      b.disabled = running;
      b.title = why;
    }
  }
}

async function onTick(name, checked, tick) {
  if (!settings) {
    toast("Save failed: the settings were not read; reload this page", "bad");
    tick.checked = !checked;
    return;
  }
  if (document.activeElement === tick) focusAfterDraw = { name, role: "tick" };
  tick.disabled = true;
  try {
    await saveSettings(false, (record) => {
      mappingIn(record, name, { enabled: checked }).enabled = checked;
    });
  } catch (e) {
    toast("Save failed: " + e.message, "bad");
    try {
      await loadSettings();
    } catch (e2) { /* keep the copy */ }
    drawCompanies();
    return;
  }
  if (checked && !hasKey(findMapping(name)) && signedIn()) {
    await provision(name);
  } else {
    drawCompanies();
  }
}

// Provisions a company (also Rotate key), then starts its first sync.
async function provision(name) {
  if (!signedIn()) {
    toast("Sign in first to provision companies", "warn");
    return;
  }
  const m = findMapping(name);
  const d = detectedCompany(name);
  toast("Provisioning " + name + "…");
  try {
    await post("/api/provision/company", {
      tallyCompanyName: name,
      gstin: (d && d.gstin) || (m && m.gstin) || "",
      state: (d && d.state) || (m && m.state) || "",
    });
  } catch (e) {
    // A first provisioning that failed unticks the company (ticking again
    // retries); a company that already had a key keeps its tick.
    const now = findMapping(name);
    if (now && now.enabled && !hasKey(now)) {
      try {
        await saveSettings(false, (record) => {
          const m = record.companies.find((c) => c.tallyCompanyName === name);
          if (m && !hasKey(m)) m.enabled = false;
        });
      } catch (e2) { /* the store unticks keyless companies at start anyway */ }
    }
    drawCompanies();
    toast("Provision failed: " + e.message, "bad");
    return;
  }
  try {
    await loadSettings();
  } catch (e) { /* the next read brings the key */ }
  toast("Provisioned " + name, "ok");
  drawCompanies();
  await startCompanySync(name);
}

// The scheduler drops a request that arrives while a cycle runs, and the
// server answers "triggered" all the same, so the page waits itself.
async function startCompanySync(name) {
  const giveUp = Date.now() + 3 * 60 * 1000;
  let told = false;
  for (;;) {
    const st = await freshStatus();
    if (!isRunning(st)) break;
    if (!told) {
      toast("Waiting for the current sync to finish…");
      told = true;
    }
    if (Date.now() >= giveUp) {
      toast(name + " will start syncing on the next cycle");
      return;
    }
    await sleep(3000);
  }
  try {
    await post("/api/sync/run" + q(name));
    toast("Syncing " + name + "…", "ok");
  } catch (e) {
    toast("Could not start syncing " + name + ": " + e.message, "bad");
  }
  nudge();
}

async function onCompanyPeriod(name, value, options) {
  if (!settings) return;
  const option = options.find((o) => o.value === value);
  if (value !== "" && !option) return;
  try {
    await putSettings((record) => {
      const m = mappingIn(record, name, {});
      if (value === "") {
        delete m.syncFromDate;
        delete m.syncToDate;
      } else {
        applyPeriod(m, option);
      }
    });
  } catch (e) {
    toast("Could not save: " + e.message, "bad");
    return;
  }
  toast("Sync period saved for " + name + ". Its next sync sends the whole period.", "ok");
  const m = findMapping(name);
  if (isProvisioned(m) && m.enabled) await startCompanySync(name);
}

async function onRowSyncNow(name) {
  if (isRunning(status)) {
    toast("A sync is already running — wait for it to finish, or press Stop", "warn");
    return;
  }
  try {
    await post("/api/sync/run" + q(name));
    toast("Syncing " + name + "…", "ok");
  } catch (e) {
    toast("Could not start syncing " + name + ": " + e.message, "bad");
  }
  nudge();
}

async function onRowStop(name) {
  try {
    const answer = await post("/api/sync/stop" + q(name));
    if (answer.stopped) toast("Stopped syncing " + name, "ok");
    else if (answer.running) toast("Left running: " + answer.running + " is syncing, not " + name, "warn");
    else toast("Nothing was syncing");
  } catch (e) {
    toast("Could not stop " + name + ": " + e.message, "bad");
  }
  nudge();
}

async function onRowResync(name) {
  const ok = await confirmDialog("Re-sync everything?", "Re-sync \"" + name + "\" from Tally?\n\n" +
    "This re-reads and re-uploads everything in its date window. Other companies are not touched.");
  if (!ok) return;
  const st = await freshStatus();
  if (isRunning(st)) {
    toast("A sync is already running — wait for it to finish, then re-sync " + name, "warn");
    return;
  }
  try {
    await post("/api/sync/resync" + q(name));
    toast("Re-sync started for " + name, "ok");
  } catch (e) {
    toast("Could not start the re-sync of " + name + ": " + e.message, "bad");
  }
  nudge();
}

async function onRowClear(name, button) {
  const confirmed = await typedConfirm("Clear and rebuild this company?",
    "All data of this company that was synced to Korvane is deleted from the cloud and then uploaded again from Tally. " +
    "The rebuild can take 15–45 minutes, and the company's books are incomplete in the app until it finishes.",
    name, "CLEAR");
  if (!confirmed) return;
  const title = "Clear failed for \"" + name + "\"";
  const st = await freshStatus();
  if (isRunning(st)) {
    await alertDialog("Clear & rebuild did not start", "A sync is running" + (st.currentCompany ? " (" + st.currentCompany + ")" : "") +
      ", so the rebuild could not start and the company would stay empty. Nothing was cleared. Try again when the sync has finished.");
    return;
  }
  const label = button.textContent;
  button.textContent = "Clearing…";
  button.disabled = true;
  button.dataset.busy = "1";
  const restore = () => {
    delete button.dataset.busy;
    button.textContent = label;
    button.disabled = false;
    paintCompanyStatuses();
  };
  try {
    await post("/api/company/clear" + q(name));
  } catch (e) {
    restore();
    await alertDialog(title, e.message);
    return;
  }
  toast("Cleared. Starting a full rebuild…", "ok");
  try {
    await post("/api/sync/resync" + q(name));
  } catch (e) {
    restore();
    // The clear went through: only the rebuild's start failed, and the
    // alert says so rather than that the clear failed.
    await alertDialog("Rebuild did not start for \"" + name + "\"",
      "The cloud data was cleared, but the rebuild could not start: " + e.message +
      ". Press Re-sync everything in the company's menu to upload it again.");
    nudge();
    return;
  }
  restore();
  nudge();
}

async function onRowDelete(name, button) {
  const confirmed = await typedConfirm("Delete this company permanently?",
    "The company and all its data in the Korvane cloud are deleted, including changes made in the app that have not reached Tally yet. " +
    "This cannot be undone. Tally and the books in it are not touched.",
    name, "DELETE");
  if (!confirmed) return;
  button.disabled = true;
  try {
    await post("/api/company/delete" + q(name));
  } catch (e) {
    button.disabled = false;
    await alertDialog("Delete failed for \"" + name + "\"", e.message);
    return;
  }
  await alertDialog("Company deleted", "\"" + name + "\" was deleted from the cloud.");
  // The delete went through: a failed refresh is not a failed delete.
  try {
    await loadSettings();
    openMenuName = null;
    drawCompanies();
  } catch (e) {
    toast("Deleted. Reload this page to refresh the list.", "warn");
  }
}

// Detection: automatic (after a sign-in with nothing provisioned) or manual.
async function detect(auto) {
  const button = $("btn-detect");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  let answer;
  try {
    answer = await get("/api/tally/companies");
  } catch (e) {
    button.disabled = false;
    button.removeAttribute("aria-busy");
    if (auto) {
      setText("detect-hint", "Open TallyPrime with your company loaded, then press Detect companies in Tally.").hidden = false;
    } else {
      toast("Detect failed: " + e.message, "bad");
    }
    return;
  }
  button.disabled = false;
  button.removeAttribute("aria-busy");
  const list = Array.isArray(answer) ? answer : (Array.isArray(answer.companies) ? answer.companies : []);
  detected = list.filter((c) => c && typeof c.name === "string").map((c) => ({ name: c.name, gstin: c.gstin || "", state: c.state || "" }));
  detectedKnown = true;
  const hint = $("detect-hint");
  if (detected.length === 0) {
    hint.hidden = true;
    drawCompanies();
    toast("No companies are open in Tally", "warn");
    return;
  }
  const renamed = !Array.isArray(answer) && Array.isArray(answer.renamed) ? answer.renamed : [];
  let text = "Found " + plural(detected.length, "company", "companies") + " in Tally. Tick the ones to sync.";
  if (renamed.length) {
    text += " " + (renamed.length === 1 ? "1 company was" : renamed.length + " companies were") +
      " renamed by Tally for the new financial year and " + (renamed.length === 1 ? "has" : "have") + " been reconnected automatically.";
    try {
      await loadSettings();
    } catch (e) { /* the list below uses the last copy */ }
  }
  setText(hint, text).hidden = false;
  drawCompanies();
  if (renamed.length) toast("Reconnected " + plural(renamed.length, "renamed company", "renamed companies"), "ok");
  else toast("Detected " + plural(detected.length, "company", "companies"), "ok");
}

// ---------------------------------------------------------------------------
// System.

let systemLoading = false;

function gb(mb) {
  return (mb / 1024).toFixed(1) + " GB";
}

async function loadSystem() {
  if (systemLoading) return;
  systemLoading = true;
  const overall = $("system-overall");
  paintPill(overall, "checking…", "");
  $("btn-system-refresh").disabled = true;
  let answer;
  try {
    answer = await get("/api/system");
  } catch (e) {
    paintPill(overall, "unavailable", "bad");
    setText("system-error", "Could not read system details: " + e.message).hidden = false;
    return;
  } finally {
    systemLoading = false;
    $("btn-system-refresh").disabled = false;
  }
  $("system-error").hidden = true;
  paintPill(overall, answer.ok ? "READY" : "NEEDS ATTENTION", answer.ok ? "ok" : "bad");
  const rows = Array.isArray(answer.requirements) ? answer.requirements : [];
  setKids($("requirements"), rows.map((r) => {
    const word = !r.ok ? ["NOT OK", "bad"] : r.warn ? ["CHECK", "warn"] : ["GOOD", "ok"];
    return el("div", { class: "req", "data-testid": "requirement" },
      el("div", {},
        el("div", { class: "req-name" }, r.name || ""),
        el("div", { class: "req-found" }, r.found || "")),
      el("div", {}, pill(word[0], word[1])),
      r.hint ? el("div", { class: "req-hint" }, r.hint) : null);
  }));

  const t = answer.tally;
  const known = (v) => (typeof v === "string" && v !== "") ? v : "unknown";
  $("tally-facts").hidden = !t;
  $("tally-blank").hidden = !!t;
  $("btn-why-blank").parentElement.hidden = !!t;
  if (t) {
    setText("tp-version", t.version ? "TallyPrime " + t.version : "unknown");
    setText("tp-serial", known(t.serial));
    setText("tp-account", known(t.accountId));
    setText("tp-plan", known(t.planName));
    $("license-diag").hidden = true;
  }

  const info = answer.info || {};
  setText("m-os", info.osName ? info.osName + (info.osVersion ? " (" + info.osVersion + ")" : "") : "unknown");
  setText("m-ram", info.totalRamMb > 0 ? gb(info.totalRamMb) + " installed" + (info.availRamMb > 0 ? ", " + gb(info.availRamMb) + " free" : "") : "unknown");
  setText("m-disk", info.diskFreeMb > 0 ? gb(info.diskFreeMb) + " free" : "unknown");
  setText("m-cpu", (info.cpuCores ? plural(info.cpuCores, "core", "cores") : "unknown cores") + (info.arch ? ", " + info.arch : ""));
  setText("m-version", "v" + (answer.version || (meta && meta.version) || ""));
  setText("m-cloud", answer.apiBaseUrl || "not set");
  setText("m-config", answer.configPath || (meta && meta.configPath) || "unknown");
}

async function onWhyBlank() {
  const box = $("license-diag");
  const button = $("btn-why-blank");
  button.disabled = true;
  setKids(box, el("p", { class: "row muted" }, el("span", { class: "spinner", "aria-hidden": "true" }), "Asking TallyPrime… (up to a minute)"));
  box.hidden = false;
  let answer;
  try {
    answer = await get("/api/diag/license");
  } catch (e) {
    setKids(box, el("p", { class: "error-text" }, "Could not ask TallyPrime: " + e.message));
    return;
  } finally {
    button.disabled = false;
  }
  const attempts = Array.isArray(answer.attempts) ? answer.attempts : [];
  setKids(box,
    el("p", {}, answer.known ? "Read successfully."
      : "TallyPrime did not report its licence details. Please send the attempts below to Korvane support (support@korvane.example)."),
    attempts.map((a) => {
      const result = a.found ? "found" : a.error ? "error" : (Number(a.bytes) || 0) + " bytes, nothing usable";
      const body = a.error || a.excerpt || "(empty reply)";
      return el("details", { class: "fold" },
        el("summary", {}, (a.name || "attempt") + " — " + result),
        rawBlock(body, "Copy the answer of " + (a.name || "this attempt")));
    }));
}

// ---------------------------------------------------------------------------
// Diagnostics: updates.

function setUpdateStatus(text) {
  setText("update-status", text);
}

async function checkUpdates(manual) {
  const button = $("btn-update-check");
  if (manual) button.disabled = true;
  let answer;
  try {
    answer = await get("/api/update/check");
  } catch (e) {
    setUpdateStatus("Update check failed: " + e.message);
    if (manual) button.disabled = false;
    return;
  }
  if (manual) button.disabled = false;
  if (answer.enabled === false) {
    // Normally said already from "/api/meta"; only fills a blank here.
    if (!meta) setUpdateStatus("Auto-update is not configured in this build.");
    return;
  }
  if (answer.updateAvailable) {
    setUpdateStatus("Update available: v" + answer.latestVersion + " (you have v" + answer.currentVersion + "). " + (answer.notes || ""));
    $("btn-update-apply").hidden = false;
  } else if (answer.note) {
    setUpdateStatus("You have v" + answer.currentVersion + "; " + answer.note + ".");
  } else {
    setUpdateStatus("You're on the latest version (v" + answer.currentVersion + ").");
  }
}

async function applyUpdate() {
  const button = $("btn-update-apply");
  button.disabled = true;
  setUpdateStatus("Downloading and verifying…");
  let answer;
  try {
    answer = await post("/api/update/apply");
  } catch (e) {
    setUpdateStatus("Update failed: " + e.message);
    button.disabled = false;
    return;
  }
  button.disabled = false;
  setUpdateStatus(answer.message || "");
  if (answer.applied) button.hidden = true;
  $("btn-update-restart").hidden = !answer.canRestart;
}

// The old process may end before it answers, so the page waits for the new
// one whatever the restart request gave.
async function restartNow() {
  const button = $("btn-update-restart");
  button.disabled = true;
  setUpdateStatus("Restarting…");
  try {
    await post("/api/update/restart", {}, { timeoutMs: 5000 });
  } catch (e) { /* expected when the process went first */ }
  const started = Date.now();
  await sleep(2000);
  for (;;) {
    try {
      const m = await get("/api/meta", { timeoutMs: 3000 });
      setUpdateStatus("Restarted on v" + m.version + ". Reloading…");
      setTimeout(() => location.reload(), 600);
      return;
    } catch (e) { /* not back yet */ }
    if (Date.now() - started >= 45000) {
      setUpdateStatus("The connector did not come back. Start Korvane again from the Start menu.");
      button.disabled = false;
      return;
    }
    await sleep(1200);
  }
}

// ---------------------------------------------------------------------------
// Diagnostics: outstanding bills test and the log.

let outstandingChoice = null; // the user's last explicit choice

function fillOutstandingChoice() {
  const select = $("outstanding-company");
  const previous = outstandingChoice !== null ? outstandingChoice : select.value;
  const list = companies().filter((c) => c.tallyCompanyName);
  setKids(select, el("option", { value: "" }, "Auto (first enabled company)"),
    list.map((c) => el("option", { value: c.tallyCompanyName }, c.tallyCompanyName + (c.enabled ? "" : " (disabled)"))));
  if (outstandingChoice !== null && (previous === "" || list.some((c) => c.tallyCompanyName === previous))) {
    select.value = previous;
    return;
  }
  const ticked = list.filter((c) => c.enabled);
  select.value = ticked.length === 1 ? ticked[0].tallyCompanyName : "";
}

function rawBlock(text, copyLabel) {
  return el("div", {},
    el("pre", { class: "raw", tabindex: "0" }, text),
    el("div", { class: "fold-tools" },
      el("button", { type: "button", class: "btn small", "aria-label": copyLabel, onclick: () => copyText(text) }, "Copy")));
}

async function copyText(text) {
  if (!navigator.clipboard || !navigator.clipboard.writeText) {
    toast("Clipboard not available", "warn");
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    toast("Copied to clipboard", "ok");
  } catch (e) {
    toast("Copy failed", "bad");
  }
}

function samplesTable(title, rows) {
  const wrap = el("div", { class: "stack mt-14" }, el("h3", {}, title));
  if (!rows.length) {
    wrap.append(el("p", { class: "muted" }, "No sample rows."));
    return wrap;
  }
  wrap.append(el("div", { class: "table-wrap" },
    el("table", {},
      el("thead", {}, el("tr", {},
        el("th", { scope: "col" }, "Ledger"), el("th", { scope: "col" }, "Bill ref"), el("th", { scope: "col", class: "num" }, "Pending"),
        el("th", { scope: "col" }, "Bill date"), el("th", { scope: "col" }, "Due date"))),
      el("tbody", {}, rows.map((b) => el("tr", {},
        el("td", { class: "break" }, b.ledgerName || ""), el("td", { class: "break" }, b.billRef || ""),
        el("td", { class: "num" }, b.pending ?? ""), el("td", { class: "nowrap" }, b.billDate || ""),
        el("td", { class: "nowrap" }, b.dueDate || "")))))));
  return wrap;
}

async function testOutstanding() {
  const button = $("btn-outstanding");
  const result = $("outstanding-result");
  const company = $("outstanding-company").value;
  button.disabled = true;
  $("outstanding-busy").hidden = false;
  result.replaceChildren();
  let r;
  try {
    r = await get("/api/diag/outstanding" + (company ? q(company) : ""));
  } catch (e) {
    setKids(result, el("p", { class: "error-text" }, "Test failed: " + e.message));
    return;
  } finally {
    button.disabled = false;
    $("outstanding-busy").hidden = true;
  }
  const candidates = Array.isArray(r.candidates) ? r.candidates : [];
  setKids(result,
    el("dl", { class: "facts" },
      el("dt", {}, "Company"), el("dd", {}, r.company || ""),
      el("dt", {}, "Receivable bills"), el("dd", {}, r.receivableCount ?? 0),
      el("dt", {}, "Payable bills"), el("dd", {}, r.payableCount ?? 0)),
    r.winner ? el("p", { class: "mt-12" }, el("strong", {}, "Working method: " + r.winner))
      : el("p", { class: "error-text mt-12" }, "No method returned any rows from Tally."),
    el("div", { class: "table-wrap" },
      el("table", {},
        el("thead", {}, el("tr", {},
          el("th", { scope: "col" }, "Method"), el("th", { scope: "col" }, "Tally status"),
          el("th", { scope: "col", class: "num" }, "Receivable"), el("th", { scope: "col", class: "num" }, "Payable"))),
        el("tbody", {}, candidates.map((c) => el("tr", {},
          el("td", { class: "break" }, c.name || "", c.name && c.name === r.winner ? " " : null, c.name && c.name === r.winner ? pill("winner", "ok") : null),
          el("td", { class: "break" }, c.status || ""),
          el("td", { class: "num" }, c.receivableCount ?? 0),
          el("td", { class: "num" }, c.payableCount ?? 0)))))),
    candidates.length ? el("div", { class: "mt-12" }, candidates.map((c) =>
      el("details", { class: "fold" },
        el("summary", {}, "Raw response: " + (c.name || "")),
        rawBlock(c.rawSample || "(empty reply)", "Copy the raw response of " + (c.name || "this method"))))) : null,
    r.receivableError ? el("p", { class: "error-text break mt-12" }, "Receivable error: " + r.receivableError) : null,
    r.payableError ? el("p", { class: "error-text break" }, "Payable error: " + r.payableError) : null,
    samplesTable("Receivable sample", Array.isArray(r.receivableSample) ? r.receivableSample : []),
    samplesTable("Payable sample", Array.isArray(r.payableSample) ? r.payableSample : []),
    el("div", { class: "mt-14" },
      el("details", { class: "fold" }, el("summary", {}, "Raw receivable XML"), rawBlock(r.rawReceivable || "(empty reply)", "Copy the raw receivable XML")),
      el("details", { class: "fold" }, el("summary", {}, "Raw payable XML"), rawBlock(r.rawPayable || "(empty reply)", "Copy the raw payable XML"))));
}

async function showLog() {
  const button = $("btn-log");
  const box = $("log-box");
  const note = $("log-note");
  button.disabled = true;
  let text;
  try {
    text = await get("/api/diag/log", { text: true });
  } catch (e) {
    setText(note, "Could not read the log: " + e.message).hidden = false;
    button.disabled = false;
    return;
  }
  button.disabled = false;
  button.textContent = "Refresh log";
  if (text.trim() === "") {
    box.hidden = true;
    setText(note, "The log is empty. A connector that was started before this version keeps its log once it is restarted.").hidden = false;
    return;
  }
  note.hidden = true;
  box.textContent = text;
  box.hidden = false;
  box.scrollTop = box.scrollHeight;
}

// ---------------------------------------------------------------------------
// Wiring and boot.

function wire() {
  for (const button of document.querySelectorAll(".nav button")) {
    button.addEventListener("click", () => showSection(button.dataset.section));
  }
  for (const button of document.querySelectorAll(".js-signin")) button.addEventListener("click", startSignIn);
  $("btn-held-yes").addEventListener("click", () => answerHeld(true));
  $("btn-held-no").addEventListener("click", () => answerHeld(false));
  $("btn-signout").addEventListener("click", signOut);
  $("btn-sync-now").addEventListener("click", onSyncNow);
  $("btn-resync-all").addEventListener("click", onResyncAll);
  $("btn-pause").addEventListener("click", onPauseToggle);
  $("btn-detect").addEventListener("click", () => detect(false));
  $("btn-save").addEventListener("click", onSaveClick);
  $("autoUpdate").addEventListener("change", onAutoUpdateChange);
  $("syncPeriod").addEventListener("change", () => { periodTouched = true; });
  $("tallyPort").addEventListener("input", () => setText("help-port", $("tallyPort").value || "9000"));
  $("btn-system-refresh").addEventListener("click", loadSystem);
  $("btn-why-blank").addEventListener("click", onWhyBlank);
  $("btn-update-check").addEventListener("click", () => checkUpdates(true));
  $("btn-update-apply").addEventListener("click", applyUpdate);
  $("btn-update-restart").addEventListener("click", restartNow);
  $("outstanding-company").addEventListener("change", () => { outstandingChoice = $("outstanding-company").value; });
  $("btn-outstanding").addEventListener("click", testOutstanding);
  $("btn-log").addEventListener("click", showLog);
  // Enter in the typed confirmation means OK (the first submit button of
  // the form is Cancel, which implicit submission would otherwise press).
  $("typed-input").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      $("typed-dialog").close("ok");
    }
  });
}

async function boot() {
  // The page opened again in this tab with a key ("/#key=..." changes only
  // the fragment, which loads nothing): start over with that key.
  window.addEventListener("hashchange", () => {
    if (location.hash.startsWith("#key=")) location.reload();
  });
  takeKeyFromAddress();
  if (!consoleKey()) {
    showLocked();
    return;
  }
  wire();
  try {
    await loadSettings();
    fillSettingsForm();
  } catch (e) { /* Save stays refused until the settings are read */ }
  try {
    meta = await get("/api/meta");
    applyMeta();
  } catch (e) { /* refresh only */ }
  drawCompanies();
  try {
    session = await get("/api/session");
  } catch (e) {
    session = { loggedIn: false };
  }
  renderAccount();
  if (signedIn()) await land();
  else showSection("account");
  checkUpdates(false);
  await refreshStatus();
  clearTimeout(pollTimer);
  pollTimer = setTimeout(pollOnce, pollDelay());
}

boot();
