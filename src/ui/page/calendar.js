// Times and financial years as the page shows them: pure functions.

// ---------------------------------------------------------------------------
// Times.

// A point in time from the server, or null for none (absent, unreadable, or
// the zero time 0001-01-01).
export function parseTime(text) {
  if (typeof text !== "string" || text === "") return null;
  const d = new Date(text);
  if (isNaN(d.getTime()) || d.getUTCFullYear() < 1971) return null;
  return d;
}

export function localWhen(d) {
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function relativeTime(d, now) {
  const seconds = Math.max(0, ((now || Date.now()) - d.getTime()) / 1000);
  if (seconds < 45) return "just now";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes + (minutes === 1 ? " minute ago" : " minutes ago");
  const hours = Math.round(seconds / 3600);
  if (hours < 24) return hours + (hours === 1 ? " hour ago" : " hours ago");
  const days = Math.round(seconds / 86400);
  return days + (days === 1 ? " day ago" : " days ago");
}

// A month "YYYY-MM" in words, as the browser names months ("April 2026");
// other text as it is.
export function monthName(text) {
  const m = /^(\d{4})-(\d{2})$/.exec(typeof text === "string" ? text : "");
  if (!m) return String(text ?? "");
  return new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1))
    .toLocaleString(undefined, { month: "long", year: "numeric", timeZone: "UTC" });
}

// A day "YYYY-MM-DD" as the page shows dates ("3 May 2026"); other text as
// it is.
export function localDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof text === "string" ? text : "");
  if (!m) return String(text ?? "");
  return new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])))
    .toLocaleDateString(undefined, { dateStyle: "medium", timeZone: "UTC" });
}

// ---------------------------------------------------------------------------
// Financial years. The current year starts on 1 April of this year from
// April on, else of last year.

export function currentFYStart(today) {
  const d = today || new Date();
  return d.getMonth() >= 3 ? d.getFullYear() : d.getFullYear() - 1;
}

export function fyLabel(y) {
  return "FY " + y + "-" + String(y + 1).slice(-2);
}

// An open end is "" (no end date is stored, so the window follows today).
export function yearOptions(today) {
  const Y = currentFYStart(today);
  const options = [
    { value: "fy-current", label: "This financial year (" + fyLabel(Y) + ")", from: Y + "-04-01", to: "" },
    { value: "fy-previous", label: "Last financial year (" + fyLabel(Y - 1) + ")", from: (Y - 1) + "-04-01", to: Y + "-03-31" },
    { value: "fy-both", label: "This and last financial year (" + fyLabel(Y - 1) + " – " + fyLabel(Y) + ")", from: (Y - 1) + "-04-01", to: "" },
  ];
  for (let y = Y - 2; y >= Y - 11; y--) {
    options.push({ value: "fy-" + y, label: fyLabel(y), from: y + "-04-01", to: (y + 1) + "-03-31" });
  }
  return options;
}

// The last day of the year just ended while its late entries (audit
// entries, tax corrections) are still synced by default, 1 April to 30
// September; else null.
export function lateEntriesYearEnd(today) {
  const d = today || new Date();
  if (d.getMonth() < 3 || d.getMonth() > 8) return null;
  return d.getFullYear() + "-03-31";
}

export function exactOption(options, from, to) {
  return options.find((o) => o.from === (from || "") && o.to === (to || "")) || null;
}

export function applyPeriod(target, option) {
  target.syncFromDate = option.from;
  if (option.to) target.syncToDate = option.to;
  else delete target.syncToDate;
}
