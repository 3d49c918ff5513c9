// The page's DOM helpers.

// ---------------------------------------------------------------------------
// DOM helpers. Text from the server, Tally, the cloud or the settings is only
// ever placed with textContent (el and setText below); no markup is built
// from such text.

export const $ = (id) => document.getElementById(id);

const PROPS = new Set(["hidden", "disabled", "checked", "value", "selected", "open", "title", "type"]);

export function el(tag, props, ...kids) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false && !PROPS.has(key)) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (PROPS.has(key)) node[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  append(node, kids);
  return node;
}

export function append(node, kids) {
  for (const kid of kids.flat(Infinity)) {
    if (kid === null || kid === undefined || kid === false) continue;
    node.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return node;
}

export function setKids(node, ...kids) {
  node.replaceChildren();
  return append(node, kids);
}

export function setText(id, text) {
  const node = typeof id === "string" ? $(id) : id;
  node.textContent = text;
  return node;
}

// A status word as a pill: kind is "ok", "bad", "warn" or "" (muted).
export function paintPill(node, word, kind, title) {
  node.textContent = word;
  node.className = "pill" + (kind ? " " + kind : "") + (node.dataset.extraClass ? " " + node.dataset.extraClass : "");
  node.title = title || "";
  return node;
}

export function pill(word, kind, title) {
  return paintPill(el("span"), word, kind, title);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}
