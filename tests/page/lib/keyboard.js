// A keyboard user's walk through one screen of the console: Tab from the
// screen's sidebar button until focus comes back round, noting every
// control reached and how it looks while focused.

const CONTROLS = 'button, a[href], input:not([type=hidden]), select, textarea, summary, ' +
  '[tabindex]:not([tabindex="-1"])';

function describe(el) {
  const text = (el.getAttribute('aria-label') || el.textContent || el.value || '').trim().slice(0, 40);
  return `<${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}> "${text}"`;
}

// Gives { unreached, unnamed, noFocusStyle }: lists of controls, each
// described, that a keyboard user cannot reach, that have no accessible
// name, or that look the same focused and unfocused.
export async function walkScreen(cp, section) {
  const { page } = cp;
  await cp.show(section);
  const total = await page.evaluate(([sel]) => {
    let i = 0;
    for (const el of document.querySelectorAll('[data-kbd]')) el.removeAttribute('data-kbd');
    for (const el of document.querySelectorAll(sel)) {
      if (el.disabled || el.closest('[inert], dialog:not([open])')) continue;
      if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      el.setAttribute('data-kbd', String(i++));
    }
    return i;
  }, [CONTROLS]);

  const style = (el) => {
    const cs = getComputedStyle(el);
    return {
      outline: cs.outlineStyle === 'none' || parseFloat(cs.outlineWidth) === 0
        ? 'none' : `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineColor}`,
      shadow: cs.boxShadow,
    };
  };
  const focusedStyles = new Map();
  const start = await page.evaluate(() => document.activeElement?.getAttribute('data-kbd'));
  for (let presses = 0; presses < total + 40; presses++) {
    await page.keyboard.press('Tab');
    const at = await page.evaluate(`(() => {
      const el = document.activeElement;
      if (!el || !el.hasAttribute('data-kbd')) return null;
      return [el.getAttribute('data-kbd'), (${style.toString()})(el)];
    })()`);
    if (!at) continue;
    focusedStyles.set(at[0], at[1]);
    if (at[0] === start) break;  // round once
  }

  await page.evaluate(() => document.activeElement?.blur());
  await page.mouse.move(1, 1);
  const controls = await page.evaluate(`(() => [...document.querySelectorAll('[data-kbd]')].map((el) => ({
    id: el.getAttribute('data-kbd'), what: (${describe.toString()})(el), style: (${style.toString()})(el),
  })))()`);

  // Accessible names as the browser computes them for assistive software.
  const cdp = await cp.context.newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const unreached = [];
  const unnamed = [];
  const noFocusStyle = [];
  for (const c of controls) {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-kbd="${c.id}"]` });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const name = nodes[0]?.name?.value?.trim();
    if (!name) unnamed.push(c.what);
    if (!focusedStyles.has(c.id)) {
      unreached.push(c.what);
      continue;
    }
    const focused = focusedStyles.get(c.id);
    const outlined = focused.outline !== 'none' && focused.outline !== c.style.outline;
    const shadowed = focused.shadow !== 'none' && focused.shadow !== c.style.shadow;
    if (!outlined && !shadowed) noFocusStyle.push(c.what);
  }
  await cdp.detach();
  return { controls: controls.length, unreached, unnamed, noFocusStyle };
}
