// The console's API as the page calls it: its key and the one call helper.

// ---------------------------------------------------------------------------
// The console's key. The connector answers its API only to requests that
// carry it; the page is opened at "/#key=...", keeps the key in this
// origin's storage (so a reload, or the page after a restart, still has
// it) and takes the fragment out of the address bar at once.

const KEY_STORE = "korvane.consoleKey";

export function takeKeyFromAddress() {
  const m = /^#key=([0-9a-f]{64})$/.exec(location.hash);
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);
  if (!m) return;
  try {
    localStorage.setItem(KEY_STORE, m[1]);
  } catch (e) { /* storage refused: the key lives as long as this page */ }
  keyInPage = m[1];
}

let keyInPage = "";

// A key the connector gave in place of the old one (at sign-out).
export function keepKey(key) {
  try {
    localStorage.setItem(KEY_STORE, key);
  } catch (e) { /* storage refused: the key lives as long as this page */ }
  keyInPage = key;
}

export function consoleKey() {
  try {
    return localStorage.getItem(KEY_STORE) || keyInPage;
  } catch (e) {
    return keyInPage;
  }
}

// Called when the connector refuses the key (or there is none).
let locked = () => {};

export function onLocked(handler) {
  locked = handler;
}

// ---------------------------------------------------------------------------
// The one call helper. A non-2xx answer becomes an error carrying the
// answer's JSON "message", or the HTTP status text when the body is not
// JSON (for text reads: the body itself). POSTs always send a JSON body.

export async function call(method, path, body, options) {
  const opts = options || {};
  const key = consoleKey();
  if (!key) {
    locked();
    throw new Error("this page was opened without the console's key");
  }
  const init = { method, cache: "no-store", headers: { "X-Korvane-Key": key } };
  if (opts.ifMatch !== undefined) init.headers["If-Match"] = opts.ifMatch;
  if (method === "POST") {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  let timer = null;
  if (opts.timeoutMs) {
    const abort = new AbortController();
    init.signal = abort.signal;
    timer = setTimeout(() => abort.abort(), opts.timeoutMs);
  }
  let res;
  let text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch (e) {
    throw new Error("the connector did not answer");
  } finally {
    if (timer) clearTimeout(timer);
  }
  if (res.status === 401) locked();
  // A tagged call gives the answer with its ETag, a 409 included (it
  // carries the current record).
  const tagged = opts.tagged && (res.ok || res.status === 409);
  if (!res.ok && !tagged) {
    let message = "";
    if (opts.text) {
      message = text.trim();
    } else {
      try {
        const parsed = JSON.parse(text);
        if (parsed && typeof parsed.message === "string") message = parsed.message;
      } catch (e) { /* not JSON: use the status text */ }
    }
    throw new Error(message || res.statusText || ("HTTP " + res.status));
  }
  if (opts.text) return text;
  let parsed = {};
  try {
    if (text.trim() !== "") parsed = JSON.parse(text);
  } catch (e) {
    throw new Error("the connector sent an answer this page cannot read");
  }
  if (tagged) return { status: res.status, body: parsed, etag: res.headers.get("ETag") || "" };
  return parsed;
}

export const get = (path, options) => call("GET", path, undefined, options);
export const post = (path, body, options) => call("POST", path, body, options);
export const q = (name) => "?company=" + encodeURIComponent(name);
