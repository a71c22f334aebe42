// Small DOM helpers: elements from data, never from HTML strings.
import { t, has } from './i18n.js';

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

// Label and value pairs, the few things a clerk reads first.
export function summary(pairs) {
  return el('dl', { class: 'summary' }, pairs.filter(Boolean).map(([k, v]) => [el('dt', { text: k }), el('dd', {}, v)]));
}

// The card kind in the clerk's words.
export const kindWords = (card) => (has(`kind.${card?.kind}`) ? t(`kind.${card.kind}`) : card?.kind_name ?? card?.kind ?? '');

// The byte-level explanation, as the command line's read gives it, folded
// away: what a technician looks at, not what a clerk reads first.
export function cardDetails(card, extra = []) {
  const fields = Object.entries(card?.fields ?? {}).map(([key, f]) => ({ ...f, label: has(`field.${key}`) ? t(`field.${key}`) : f.label }));
  const rows = [...fields, ...extra];
  return el('details', { class: 'card-details' },
    el('summary', { text: t('card.details') }),
    table(t('card.holds'), [
      { label: t('card.field'), value: (f) => f.label },
      { label: t('card.value'), value: (f) => f.value, class: 'mono' },
      { label: t('card.where'), value: (f) => f.detail ?? '' },
    ], rows),
    (card?.notes ?? []).length ? el('ul', { class: 'notes', 'aria-label': t('read.notes') }, card.notes.map((n) => el('li', { text: n }))) : null);
}
