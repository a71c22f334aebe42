// Journal: issued keys and reads, newest first, a page at a time; CSV export.
import { get, query } from './api.js';
import { csvCell } from './csv.js';
import { hotelNow, hotelZone, isoInHotel, t, wallClock, when } from './i18n.js';
import { $, el, say, show, table } from './ui.js';

const PAGE = 20;
// The CSV's columns; its times are ISO 8601 with the hotel's offset.
const COLUMNS = ['time', 'room', 'operation', 'status', 'actor', 'encoder', 'begin', 'end', 'serial', 'message', 'job'];
const CSV_TIMES = { time: (v) => isoInHotel(v, true), begin: (v) => isoInHotel(v, false), end: (v) => isoInHotel(v, false) };

let desk;
let page = 0;
let stale = true;
let visible = false;

function filter() {
  const since = $('journal-since').value;
  const until = $('journal-until').value;
  // The journal keeps UTC; the clerk's dates are the hotel's days.
  const room = $('journal-room').value.trim();
  const dayAfter = (day) => {
    const [y, m, d] = day.split('-').map(Number);
    return new Date(Date.UTC(y, m - 1, d + 1)).toISOString().slice(0, 10);
  };
  return {
    room: serverFilters ? room : undefined,
    since: since ? wallClock(`${since}T00:00`).toISOString() : '',
    until: until ? new Date(wallClock(`${dayAfter(until)}T00:00`).getTime() - 1).toISOString() : '',
  };
}


// The journal's words (one set for the CLI, the API and this page) as the
// catalogue names them.
const WORDS = {
  'key-new': 'op.new', 'key-duplicate': 'op.duplicate', 'key-extend': 'op.extend', 'key-checkout': 'op.checkout',
  read: 'op.read_card', records: 'op.download_records', issue: 'op.issue', init: 'op.init_card', erase: 'op.erase',
};
const operationWord = (op) => t(WORDS[op] ?? `op.${op}`);
const stateWord = (state) => t(`state.${state}`);

// One row whatever the journal keeps: a job as it ended, or a desk entry
// made without the service (a key from the kelbra tool).
function entry(e) {
  const j = e.job && typeof e.job === 'object' ? e.job : null;
  if (!j) {
    const d = e.entry && typeof e.entry === 'object' ? e.entry : e;
    const state = e.state ?? d.status;
    return {
      time: e.at ?? d.time,
      room: d.room ?? '',
      operation: operationWord(e.operation ?? d.operation),
      state,
      status: stateWord(state),
      actor: d.actor,
      encoder: d.encoder,
      begin: d.begin ?? '',
      end: d.end ?? '',
      serial: d.serial ?? '',
      message: d.message ?? '',
      job: '',
    };
  }
  const p = j.params ?? {};
  const r = j.result ?? {};
  const card = r.card ?? {};
  const state = e.state ?? j.state;
  return {
    time: e.at ?? j.finished ?? j.created,
    room: p.room ?? r.room ?? '',
    operation: e.operation ? operationWord(e.operation) : t(p.action ? `op.${p.action}` : `op.${j.operation}`),
    state,
    status: stateWord(state),
    actor: j.actor,
    encoder: j.encoder,
    begin: card.values?.begin ?? '',
    end: card.values?.end ?? '',
    serial: r.serial ?? '',
    message: j.error?.message ?? '',
    job: j.id,
  };
}

// One entry per finished job; a service without that filter answers every
// state change, and the page keeps the finished ones itself.
let serverFilters = true;
const FINISHED = new Set(['done', 'failed', 'unconfirmed', 'error', 'cancelled', 'interrupted']);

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
    entries = entries.filter((e) => FINISHED.has(e.state) && (!room || e.room === room));
    return { entries, total: undefined };
  }
  return { entries, total: answer.total };
}

function render({ entries, total }) {
  show($('journal-table'), entries.length
    ? table(t('journal.caption'), [
      { label: t('col.time'), value: (e) => when(e.time) },
      { label: t('col.room'), value: (e) => e.room ?? '' },
      { label: t('col.operation'), value: (e) => e.operation ?? '' },
      { label: t('col.status'), value: (e) => el('span', { class: `state-${e.state}`, text: e.status ?? '' }) },
      { label: t('col.who'), value: (e) => e.actor ?? '' },
      { label: t('col.begin'), value: (e) => when(e.begin) },
      { label: t('col.end'), value: (e) => when(e.end) },
      { label: t('col.serial'), value: (e) => e.serial ?? '', class: 'mono' },
      { label: t('col.message'), value: (e) => e.message ?? '' },
    ], entries)
    : null);
  const first = page * PAGE + 1;
  const last = page * PAGE + entries.length;
  const more = total !== undefined ? last < total : entries.length === PAGE;
  say($('journal-status'), entries.length
    ? t(total !== undefined ? 'journal.range' : 'journal.range.open', { first, last, total })
    : t('journal.none'));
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
    const lines = [COLUMNS.map((k) => csvCell(t(`col.${k === 'actor' ? 'who' : k}`))).join(',')];
    const batch = 500;
    for (let offset = 0; offset < 500000; offset += batch) {
      const { entries } = await fetchPage(offset, batch);
      for (const e of entries) lines.push(COLUMNS.map((k) => csvCell(CSV_TIMES[k] ? CSV_TIMES[k](e[k]) : e[k])).join(','));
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
    say($('journal-status'), t('journal.exported', { n: lines.length - 1, file: `${name}.csv` }));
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
  $('journal-help').textContent = t('journal.help', { zone: hotelZone() });
  for (const id of ['journal-since', 'journal-until']) $(id).max = hotelNow().slice(0, 10);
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
