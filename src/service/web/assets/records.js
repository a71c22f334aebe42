// Records: the opening records a lock's record card carries, downloaded with
// the progress the event stream reports, then shown as a table.
import { failureOf } from './jobs.js';
import { t } from './i18n.js';
import { $, say, show, table } from './ui.js';

let desk;
let current = null;  // the download job's id, once known

function progress(record, of) {
  const bar = $('records-progress');
  bar.max = of || 256;
  bar.value = record;
  $('records-count').textContent = t('records.of', { n: record, of: bar.max });
  bar.setAttribute('aria-valuetext', t('records.of.text', { n: record, of: bar.max }));
}

async function download() {
  const button = $('records-go');
  button.disabled = true;
  say($('records-error'), '');
  show($('records-table'));
  $('records-progress-box').hidden = false;
  progress(0, 256);
  const encoder = desk.encoder();
  const name = desk.encoderName(encoder);
  try {
    const end = await desk.jobs.run({ encoder, operation: 'download_records', params: {} }, (j) => {
      current = j.id;
      if (j.state === 'pending') say($('records-status'), t('records.pending', { encoder: name }), 'waiting');
      if (j.state === 'processing') say($('records-status'), t('records.downloading', { encoder: name }), 'waiting');
    });
    current = null;
    if (end.state !== 'done') {
      $('records-progress-box').hidden = true;
      say($('records-status'), '');
      say($('records-error'), failureOf(end, name));
      return;
    }
    const records = end.result?.records ?? [];
    if (!records.length) {
      // Nothing came: no bar at "0 of 256", but what that means.
      $('records-progress-box').hidden = true;
      say($('records-status'), t('records.empty', { encoder: name }));
      return;
    }
    progress(records.length, $('records-progress').max);
    say($('records-status'), t('records.done', { n: records.length }), 'done');
    show($('records-table'), table(t('records.caption', { encoder: name }), [
      { label: t('records.no'), value: (r) => String((r.index ?? 0) + 1) },
      { label: t('records.opened'), value: (r) => (r.time ? `${r.time.replace('T', ' ')}${r.seconds !== undefined ? `:${String(r.seconds).padStart(2, '0')}` : ''}` : t('records.notime')) },
      { label: t('records.record'), value: (r) => r.hex ?? r.record ?? '', class: 'mono' },
    ], records));
  } catch (e) {
    current = null;
    $('records-progress-box').hidden = true;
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
