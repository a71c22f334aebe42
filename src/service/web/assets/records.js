// Records: the opening records a lock's record card carries, downloaded with
// the progress the event stream reports, then shown as a table.
import { failureOf } from './jobs.js';
import { $, say, show, table } from './ui.js';

let desk;
let current = null;  // the download job's id, once known

function progress(record, of) {
  const bar = $('records-progress');
  bar.max = of || 256;
  bar.value = record;
  $('records-count').textContent = `${record} of ${bar.max}`;
  bar.setAttribute('aria-valuetext', `${record} of ${bar.max} records`);
}

async function download() {
  const button = $('records-go');
  button.disabled = true;
  say($('records-error'), '');
  show($('records-table'));
  $('records-progress-box').hidden = false;
  progress(0, 256);
  const encoder = desk.encoder();
  try {
    const end = await desk.jobs.run({ encoder, operation: 'download_records', params: {} }, (j) => {
      current = j.id;
      if (j.state === 'pending') say($('records-status'), `Waiting for the encoder ${encoder}; other jobs are ahead.`, 'waiting');
      if (j.state === 'processing') say($('records-status'), `Downloading from the encoder ${encoder}…`, 'waiting');
    });
    current = null;
    if (end.state !== 'done') {
      say($('records-status'), '');
      say($('records-error'), failureOf(end));
      return;
    }
    const records = end.result?.records ?? [];
    progress(records.length, $('records-progress').max);
    say($('records-status'), `Downloaded ${records.length} opening record${records.length === 1 ? '' : 's'}.`, 'done');
    if (records.length) {
      show($('records-table'), table(`Opening records from the encoder ${encoder}`, [
        { label: 'No.', value: (r) => String((r.index ?? 0) + 1) },
        { label: 'Opened (lock time)', value: (r) => (r.time ? `${r.time.replace('T', ' ')}${r.seconds !== undefined ? `:${String(r.seconds).padStart(2, '0')}` : ''}` : 'no time') },
        { label: 'Record', value: (r) => r.hex ?? r.record ?? '', class: 'mono' },
      ], records));
    }
  } catch (e) {
    current = null;
    say($('records-status'), '');
    say($('records-error'), e.message);
  } finally {
    button.disabled = false;
  }
}

export function init(d) {
  desk = d;
  $('records-go').addEventListener('click', download);
  desk.events.on('download_progress', (e) => {
    if (current !== null && e.job === current) progress(e.record, e.of);
  });
}

export function shown() {}
