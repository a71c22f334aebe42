// Journal: issued keys and reads, newest first, a page at a time; CSV export.
import { get, query } from './api.js';
import { csvCell } from './csv.js';
import { $, el, say, show, table, when } from './ui.js';

const PAGE = 20;
const COLUMNS = [
  ['time', 'Time'], ['room', 'Room'], ['operation', 'Operation'], ['status', 'Status'], ['actor', 'Who'],
  ['encoder', 'Encoder'], ['begin', 'Valid from'], ['end', 'Valid until'], ['serial', 'Card serial'],
  ['message', 'Message'], ['job', 'Job'],
];

let desk;
let page = 0;
let stale = true;
let visible = false;

function filter() {
  const since = $('journal-since').value;
  const until = $('journal-until').value;
  // The journal keeps UTC; the clerk's dates are the desk's own days.
  const room = $('journal-room').value.trim();
  return {
    room: serverFilters ? room : undefined,
    since: since ? new Date(`${since}T00:00:00`).toISOString() : '',
    until: until ? new Date(`${until}T23:59:59.999`).toISOString() : '',
  };
}

const OPERATIONS = { room_key: 'key', read_card: 'read', download_records: 'records download', issue: 'card' };

// One row whatever the journal keeps: a desk entry, or a job as it ended.
function entry(e) {
  const j = e.job && typeof e.job === 'object' ? e.job : null;
  if (!j) return e;
  const p = j.params ?? {};
  const r = j.result ?? {};
  const card = r.card ?? {};
  return {
    time: e.at ?? j.finished ?? j.created,
    room: p.room ?? r.room ?? '',
    operation: p.action ? `${p.action} ${OPERATIONS[j.operation] ?? ''}`.trim() : OPERATIONS[j.operation] ?? j.operation,
    status: j.state,
    actor: j.actor,
    encoder: j.encoder,
    begin: r.begin ?? card.fields?.begin?.value ?? '',
    end: r.end ?? card.fields?.end?.value ?? '',
    serial: r.serial ?? '',
    message: j.error?.message ?? '',
    job: j.id,
  };
}

// One entry per finished job; a service without that filter answers every
// state change, and the page keeps the finished ones itself.
let serverFilters = true;
const FINISHED = new Set(['done', 'error', 'cancelled', 'interrupted']);

async function fetchPage(offset, limit) {
  let answer;
  try {
    answer = await get(`/v1/journal${query({ ...filter(), ...(serverFilters ? { finished: 'true' } : {}), offset, limit })}`);
  } catch (e) {
    if (!serverFilters || e.status !== 400 || !['finished', 'room'].includes(e.field)) throw e;
    serverFilters = false;
    return fetchPage(offset, limit);
  }
  let entries = (Array.isArray(answer) ? answer : answer.entries ?? []).map(entry);
  if (!serverFilters) {
    const room = $('journal-room').value.trim();
    entries = entries.filter((e) => FINISHED.has(e.status) && (!room || e.room === room));
    return { entries, total: undefined };
  }
  return { entries, total: answer.total };
}

function render({ entries, total }) {
  show($('journal-table'), entries.length
    ? table('Journal entries, newest first', [
      { label: 'Time', value: (e) => when(e.time) },
      { label: 'Room', value: (e) => e.room ?? '' },
      { label: 'Operation', value: (e) => e.operation ?? '' },
      { label: 'Status', value: (e) => el('span', { class: `state-${e.status}`, text: e.status ?? '' }) },
      { label: 'Who', value: (e) => e.actor ?? '' },
      { label: 'Valid until', value: (e) => e.end ?? '' },
      { label: 'Message', value: (e) => e.message ?? '' },
    ], entries)
    : null);
  const first = page * PAGE + 1;
  const last = page * PAGE + entries.length;
  const more = total !== undefined ? last < total : entries.length === PAGE;
  say($('journal-status'), entries.length
    ? `Entries ${first} to ${last}${total !== undefined ? ` of ${total}` : ''}, newest first.`
    : 'No journal entries match.');
  $('journal-older').disabled = !more;
  $('journal-newer').disabled = page === 0;
}

async function load() {
  stale = false;
  say($('journal-error'), '');
  try {
    render(await fetchPage(page * PAGE, PAGE));
  } catch (e) {
    say($('journal-error'), e.message);
  }
}

async function exportCsv() {
  const button = $('journal-csv');
  button.disabled = true;
  say($('journal-error'), '');
  try {
    const lines = [COLUMNS.map(([, label]) => csvCell(label)).join(',')];
    const batch = 500;
    for (let offset = 0; offset < 500000; offset += batch) {
      const { entries } = await fetchPage(offset, batch);
      for (const e of entries) lines.push(COLUMNS.map(([k]) => csvCell(e[k])).join(','));
      if (entries.length < batch) break;
    }
    const blob = new Blob([`${lines.join('\r\n')}\r\n`], { type: 'text/csv' });
    const url = URL.createObjectURL(blob);
    const name = ['journal', $('journal-room').value.trim(), $('journal-since').value, $('journal-until').value].filter(Boolean).join('-');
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
  // New entries appear on the first page; a clerk paging back keeps the page.
  if (page > 0) return;
  if (visible) load();
  else stale = true;
}

export function init(d) {
  desk = d;
  $('journal-form').addEventListener('submit', (e) => {
    e.preventDefault();
    page = 0;
    load();
  });
  $('journal-older').addEventListener('click', () => {
    page += 1;
    load();
  });
  $('journal-newer').addEventListener('click', () => {
    page = Math.max(0, page - 1);
    load();
  });
  $('journal-csv').addEventListener('click', exportCsv);
  desk.events.on('job', (e) => { if (['done', 'error', 'cancelled'].includes((e.job ?? e).state)) changed(); });
  desk.events.on('open', changed);
}

export function shown() {
  visible = true;
  if (stale) load();
}

export function hidden() { visible = false; }
