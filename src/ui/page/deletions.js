// Deletions held for the user's consent: records the cloud holds that a
// comparison no longer found in Tally (vouchers after a full scan, masters
// after a read of them), too many to remove unasked. Each company's card
// names how many of what, a few of them and since when; agreeing names
// the very set shown, and the company's next cycle removes it.

import { $, el, plural, setKids } from "./dom.js";
import { localWhen, parseTime } from "./calendar.js";
import { alertDialog, toast, typedConfirm } from "./dialogs.js";
import { post, q } from "./api.js";

// Entity type -> [one, many], as the cloud names the kinds of records.
const KINDS = {
  vouchers: ["voucher", "vouchers"],
  ledgers: ["ledger", "ledgers"],
  groups: ["account group", "account groups"],
  "stock-items": ["stock item", "stock items"],
  "voucher-types": ["voucher type", "voucher types"],
  "cost-centres": ["cost centre", "cost centres"],
};

function kind(entity) {
  return KINDS[entity] || ["record", "records"];
}

let shownKey = "";

export function renderHeldDeletions(st) {
  const held = st && st.heldDeletions && typeof st.heldDeletions === "object" ? st.heldDeletions : {};
  const entries = [];
  for (const [name, entities] of Object.entries(held)) {
    if (!entities || typeof entities !== "object") continue;
    for (const [entity, h] of Object.entries(entities)) entries.push([name, entity, h]);
  }
  const key = JSON.stringify(entries);
  if (key === shownKey) return;
  shownKey = key;
  const card = $("held-card");
  card.hidden = entries.length === 0;
  setKids($("held-list"), entries.map(([name, entity, h]) => heldItem(name, entity, h)));
}

function heldItem(name, entity, h) {
  const count = Number(h.count) || 0;
  const when = parseTime(h.heldAt);
  const sample = Array.isArray(h.sample) ? h.sample : [];
  const [one, many] = kind(entity);
  const item = el("div", { class: "held-item", "data-company": name, "data-entity": entity },
    el("p", { class: "break" },
      el("strong", {}, name), ": ",
      plural(count, one + " is", many + " are"),
      " in the cloud but no longer in Tally",
      when ? " (found " + localWhen(when) + ")" : "", "."),
    sample.length ? el("details", {},
      el("summary", {}, "Their Tally GUIDs, for example"),
      el("ul", {}, sample.map((g) => el("li", {}, el("code", { class: "break" }, g))))) : "");
  if (h.agreed) {
    item.append(el("p", { class: "muted small" }, "You agreed; they are removed at this company's next sync."));
    return item;
  }
  const button = el("button", { type: "button", class: "btn danger small" }, "Remove them from the cloud");
  button.addEventListener("click", () => agree(name, entity, h, button));
  item.append(el("p", { class: "muted small" },
    "Check in Tally that they were deleted on purpose (not lost to a restore from an old backup) before removing them."),
  el("div", { class: "row" }, button));
  return item;
}

async function agree(name, entity, h, button) {
  const count = Number(h.count) || 0;
  const [one, many] = kind(entity);
  const ok = await typedConfirm("Remove " + plural(count, one, many) + " from the cloud?",
    "They are no longer in Tally. Once removed, the cloud's reports no longer count them.", name, "REMOVE");
  if (!ok) return;
  button.disabled = true;
  try {
    await post("/api/company/deletions" + q(name), { digest: h.digest });
    toast("They are removed at " + name + "'s next sync, starting now", "ok");
  } catch (e) {
    button.disabled = false;
    await alertDialog("Nothing was removed", e.message || String(e));
  }
}
