// The proof on the Dashboard that the cloud holds Tally's books: after each
// full scan, per company and month, Tally's voucher count and total beside
// the cloud's as the cloud itself answered them ("booksProof" of
// /api/status), and whether they agree.

import { el, pill } from "./dom.js";
import { localDay, localWhen, monthName, parseTime } from "./calendar.js";

// Rupees from the server's text with two decimals ("-123456.78") as Indian
// rupees to the paisa, grouped in thousands, lakhs and crores:
// "-₹1,23,456.78". Any other text is shown as it is.
export function rupees(text) {
  const m = /^(-?)(\d+)\.(\d{2})$/.exec(typeof text === "string" ? text : "");
  if (!m) return String(text ?? "");
  const whole = m[2].replace(/^0+(?=\d)/, "");
  const head = whole.slice(0, -3);
  const grouped = head ? head.replace(/\B(?=(\d{2})+$)/g, ",") + "," + whole.slice(-3) : whole;
  const negative = m[1] === "-" && /[1-9]/.test(whole + m[3]);
  return (negative ? "-" : "") + "₹" + grouped + "." + m[3];
}

// What a proof says, as [text, kind] for a pill.
export function verdict(proof) {
  if (proof.cloud === "lacks-path") return ["the cloud does not report its totals yet", ""];
  if (proof.cloud !== "answered") return ["the cloud's totals could not be read at the last full scan", "warn"];
  const differ = Array.isArray(proof.differ) ? proof.differ : [];
  if (differ.length === 0) return ["books agree", "ok"];
  return ["books differ in " + differ.map(monthName).join(", "), "bad"];
}

const HEADINGS = ["Month", "Tally vouchers", "Tally total", "Cloud vouchers", "Cloud total"];

// One company's proof: what it says, the period and when it was checked,
// and a row per month. The cloud's cells are empty when it gave no figures.
export function proofBlock(name, proof) {
  const answered = proof.cloud === "answered";
  const differ = new Set(Array.isArray(proof.differ) ? proof.differ : []);
  const months = Array.isArray(proof.months) ? proof.months : [];
  const [text, kind] = verdict(proof);
  const checked = parseTime(proof.checkedAt);
  const cell = (label, value) => el("td", { class: "num", "data-label": label }, value);
  return el("div", { class: "proof", "data-company": name },
    el("div", { class: "proof-head" },
      el("strong", { class: "break" }, name),
      pill(text, kind)),
    el("p", { class: "muted small" },
      localDay(proof.from) + " to " + localDay(proof.to),
      checked ? " · checked " + localWhen(checked) : ""),
    proof.tallyWhole === false
      ? el("p", { class: "small warn-text" },
        "Tally could not give every voucher in this scan, so its side may be short; the last run's warnings say which.")
      : null,
    months.length === 0
      ? el("p", { class: "muted small" }, "Neither side holds vouchers in this period.")
      : el("div", { class: "table-wrap" },
        el("table", { class: "stack" },
          el("caption", { class: "sr-only" }, "Vouchers of " + name + " by month, in Tally and in the cloud"),
          el("thead", {}, el("tr", {}, HEADINGS.map((h, i) => el("th", { scope: "col", class: i ? "num" : null }, h)))),
          el("tbody", {}, months.map((m) => el("tr", { class: differ.has(m.month) ? "differs" : null },
            el("th", { scope: "row" }, monthName(m.month)),
            cell("Tally vouchers", m.tallyCount ?? 0),
            cell("Tally total", rupees(m.tallyTotal)),
            cell("Cloud vouchers", answered ? m.cloudCount ?? 0 : "—"),
            cell("Cloud total", answered ? rupees(m.cloudTotal) : "—")))))));
}
