// Small DOM helpers: elements from data, never from HTML strings.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export const $ = (id) => document.getElementById(id);

// columns: [{ label, value: (row) => text|Node, class }]
export function table(caption, columns, rows) {
  return el('table', {},
    el('caption', { text: caption }),
    el('thead', {}, el('tr', {}, columns.map((c) => el('th', { scope: 'col', text: c.label })))),
    el('tbody', {}, rows.map((row) => el('tr', {}, columns.map((c, i) => {
      const v = c.value(row);
      const attrs = { class: c.class };
      return i === 0 ? el('th', { scope: 'row', ...attrs }, v ?? '') : el('td', attrs, v ?? '');
    })))));
}

export function show(container, ...nodes) { container.replaceChildren(...nodes.flat().filter(Boolean)); }

export function say(region, text, kind) {
  region.textContent = text ?? '';
  region.classList.toggle('waiting', kind === 'waiting');
  region.classList.toggle('done', kind === 'done');
}

// "2026-12-23T12:00:00.123Z" or "2026-12-23T12:00" as the desk's local time.
export function when(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A field explained as the command line's read does: label, value, where it lies.
export function cardTable(caption, card, extra = []) {
  const fields = Object.values(card?.fields ?? {});
  const rows = [...fields, ...extra];
  return table(caption, [
    { label: 'Field', value: (f) => f.label },
    { label: 'Value', value: (f) => f.value, class: 'mono' },
    { label: 'Where on the card', value: (f) => f.detail ?? '' },
  ], rows);
}
