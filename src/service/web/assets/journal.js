// Journal: issued keys and reads, newest first, a page at a time; CSV export.
import { get, query } from './api.js';
import { $, el, say, show, table, when } from './ui.js';

const PAGE = 20;
const COLUMNS = [
  ['time', 'Time'], ['room', 'Room'], ['operation', 'Operation'], ['kind', 'Card'], ['status', 'Status'],
  ['actor', 'Who'], ['begin', 'Valid from'], ['end', 'Valid until'], ['serial', 'Card serial'],
  ['verified', 'Verified'], ['message', 'Message'], ['job', 'Job'], ['id', 'Entry'],
];

let desk;
let pages = [null];  // the cursor each page shown so far starts at; null: the newest
let stale = true;
let visible = false;

function filter() {
  const since = $('journal-since').value;
  const until = $('journal-until').value;
  return {
    room: $('journal-room').value.trim(),
    since: since ? `${since}T00:00:00` : '',
    until: until ? `${until}T23:59:59` : '',
  };
}

const entriesOf = (answer) => (Array.isArray(answer) ? answer : answer.entries ?? []);

async function fetchPage(before, limit) {
  return entriesOf(await get(`/v1/journal${query({ ...filter(), before, limit })}`));
}

function render(entries, more) {
  const rows = entries.slice(0, PAGE);
  show($('journal-table'), rows.length
    ? table('Journal entries, newest first', [
      { label: 'Time', value: (e) => when(e.time) },
      { label: 'Room', value: (e) => e.room ?? '' },
      { label: 'Operation', value: (e) => e.operation ?? '' },
      { label: 'Status', value: (e) => el('span', { class: `state-${e.status}`, text: e.status ?? '' }) },
      { label: 'Who', value: (e) => e.actor ?? '' },
      { label: 'Valid until', value: (e) => when(e.end) },
      { label: 'Message', value: (e) => e.message ?? '' },
    ], rows)
    : null);
  const n = pages.length;
  say($('journal-status'), rows.length
    ? `Page ${n}: entries ${(n - 1) * PAGE + 1} to ${(n - 1) * PAGE + rows.length}${more ? '' : ' (the oldest)'}.`
    : 'No journal entries match.');
  $('journal-older').disabled = !more;
  $('journal-newer').disabled = n <= 1;
  $('journal-older').dataset.cursor = rows.length ? rows[rows.length - 1].id : '';
}

async function load() {
  stale = false;
  say($('journal-error'), '');
  try {
    const entries = await fetchPage(pages[pages.length - 1], PAGE + 1);
    render(entries, entries.length > PAGE);
  } catch (e) {
    say($('journal-error'), e.message);
  }
}

// A cell as a spreadsheet reads it, never as a formula.
function csvCell(value) {
  let s = value === undefined || value === null ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
  return /[",\r\n]/.test(s) ? `"${s.replaceAll('"', '""')}"` : s;
}

async function exportCsv() {
  const button = $('journal-csv');
  button.disabled = true;
  say($('journal-error'), '');
  try {
    const lines = [COLUMNS.map(([, label]) => csvCell(label)).join(',')];
    let before = null;
    for (let i = 0; i < 1000; i++) {  // 500 000 entries at most
      const entries = await fetchPage(before, 500);
      for (const e of entries) lines.push(COLUMNS.map(([k]) => csvCell(e[k])).join(','));
      if (entries.length < 500) break;
      before = entries[entries.length - 1].id;
    }
    const blob = new Blob([`${lines.join('\r\n')}\r\n`], { type: 'text/csv' });
    const url = URL.createObjectURL(blob);
    const f = filter();
    const name = ['journal', f.room, $('journal-since').value, $('journal-until').value].filter(Boolean).join('-');
    const a = el('a', { href: url, download: `${name}.csv` });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    say($('journal-status'), `Exported ${lines.length - 1} entries to ${name}.csv.`);
  } catch (e) {
    say($('journal-error'), e.message);
  } finally {
    button.disabled = false;
  }
}

function changed() {
  // New entries appear on the first page only; further back nothing moves.
  if (pages.length > 1) return;
  if (visible) load();
  else stale = true;
}

export function init(d) {
  desk = d;
  $('journal-form').addEventListener('submit', (e) => {
    e.preventDefault();
    pages = [null];
    load();
  });
  $('journal-older').addEventListener('click', () => {
    pages.push($('journal-older').dataset.cursor);
    load();
  });
  $('journal-newer').addEventListener('click', () => {
    pages.pop();
    load();
  });
  $('journal-csv').addEventListener('click', exportCsv);
  desk.events.on('job', (e) => { if (['done', 'error'].includes((e.job ?? e).state)) changed(); });
  desk.events.on('open', changed);
}

export function shown() {
  visible = true;
  if (stale) load();
}

export function hidden() { visible = false; }
