// Toasts and the page's own dialogs.

import { $, el, setText } from "./dom.js";

// ---------------------------------------------------------------------------
// Toasts (2600 ms) and the in-page dialogs.

// The container is a popover, so that toasts show above an open dialog.
export function toast(text, kind) {
  const box = $("toasts");
  const node = el("div", { class: "toast" + (kind ? " " + kind : ""), "data-testid": "toast" }, text);
  box.append(node);
  raiseToasts();
  setTimeout(() => {
    node.remove();
    if (!box.childElementCount && box.hidePopover && box.matches(":popover-open")) box.hidePopover();
  }, 2600);
}

function raiseToasts() {
  const box = $("toasts");
  if (!box.showPopover || !box.childElementCount) return;
  if (box.matches(":popover-open")) box.hidePopover();
  box.showPopover();
}

function openDialog(dialog, onOpen) {
  return new Promise((resolve) => {
    dialog.returnValue = "";
    const done = () => {
      dialog.removeEventListener("close", done);
      resolve(dialog.returnValue);
    };
    dialog.addEventListener("close", done);
    dialog.showModal();
    raiseToasts();
    if (onOpen) onOpen();
  });
}

// Resolves true only when the user pressed OK; Escape and Cancel give false.
export async function confirmDialog(title, text) {
  setText("confirm-title", title);
  setText("confirm-text", text);
  const answer = await openDialog($("confirm-dialog"), () => $("confirm-dialog").querySelector("[value=cancel]").focus());
  return answer === "ok";
}

// A message that stays until dismissed: used for the outcome of the
// destructive actions, so that it does not fade like a toast.
export async function alertDialog(title, text) {
  setText("alert-title", title);
  setText("alert-text", text || "");
  await openDialog($("alert-dialog"), () => $("alert-dialog").querySelector("[value=ok]").focus());
}

// Asks the user to type word. Resolves true when the typed text, trimmed
// and in capitals, is the word; false after telling the user otherwise;
// null when the user cancelled (nothing is said then).
export async function typedConfirm(title, lossText, name, word) {
  setText("typed-title", title);
  setText("typed-text", lossText);
  setText("typed-company", "Company: " + name);
  setText("typed-label", "Type " + word + " to confirm:");
  const input = $("typed-input");
  input.value = "";
  const answer = await openDialog($("typed-dialog"), () => input.focus());
  if (answer !== "ok") return null;
  const typed = input.value;
  if (typed.trim().toUpperCase() === word) return true;
  await alertDialog("Nothing was changed", "You typed \"" + typed + "\" — expected " + word + ". Nothing was changed.");
  return false;
}
