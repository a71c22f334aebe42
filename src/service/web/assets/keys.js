// Keys: a new key, a duplicate, an extension or a check-out card for a room,
// with the validity it will have shown before it is made.
import { del, get, query } from './api.js';
import { failureOf } from './jobs.js';
import { hotelNow, hotelZone, t, wallClock, when } from './i18n.js';
import { $, cardDetails, el, kindWords, say, show, summary } from './ui.js';

const TIMED = new Set(['new', 'extend']);

let desk;
let running = null;
let asked = 0;  // the newest preview asked for; older answers are dropped

const form = () => $('key-form');
const action = () => form().elements.action.value;
const stay = () => form().elements.stay.value;

function sync() {
  const timed = TIMED.has(action());
  $('key-stay').disabled = !timed || running !== null;
  $('key-nights').disabled = !timed || stay() !== 'nights';
  $('key-until').disabled = !timed || stay() !== 'until';
  $('key-until').min = hotelNow();
}

// The key's params, or what is wrong with them; refused before anything is queued.
function request() {
  const room = $('key-room').value.trim();
  if (!room) return { error: t('keys.error.room'), focus: 'key-room' };
  if (desk.rooms.length && !desk.rooms.some((r) => r.number === room))
    return { error: t('keys.error.unknown', { room }), focus: 'key-room' };
  const params = { room, action: action() };
  if (TIMED.has(params.action)) {
    if (stay() === 'nights') {
      const nights = Number($('key-nights').value);
      if (!Number.isInteger(nights) || nights < 1 || nights > 365) return { error: t('keys.error.nights'), focus: 'key-nights' };
      params.nights = nights;
    } else {
      // The field holds the hotel's wall clock, as the service takes it.
      const until = $('key-until').value;
      if (!until) return { error: t('keys.error.until'), focus: 'key-until' };
      if (wallClock(until) <= new Date()) return { error: t('keys.error.past'), focus: 'key-until' };
      params.until = until;
    }
  }
  return { job: { encoder: desk.encoder(), operation: 'room_key', params } };
}

const validity = (begin, end) => t('card.from.until', { begin: when(begin, 'stay'), end: when(end, 'stay') });

// What the key will hold, reckoned by the service as the job will reckon it.
async function preview() {
  const region = $('key-preview');
  const { job } = request();
  const mine = ++asked;
  if (!job || desk.service.desk === false) return say(region, '');
  try {
    const p = await get(`/v1/keys/preview${query(job.params)}`);
    if (mine !== asked) return;
    say(region, p.begin && p.end ? t('keys.preview', { begin: when(p.begin, 'stay'), end: when(p.end, 'stay') }) : t('keys.preview.checkout'));
  } catch (e) {
    if (mine === asked) say(region, t('keys.preview.refused', { why: e.message }));
  }
}

function waiting(job) {
  const encoder = desk.encoderName(job.encoder);
  if (job.state === 'pending') say($('key-status'), t('keys.pending', { encoder }), 'waiting');
  if (job.state === 'processing') say($('key-status'), t('keys.place', { encoder }), 'waiting');
  $('key-cancel').hidden = job.state !== 'pending';
}

function result(job, params) {
  const r = job.result ?? {};
  const card = r.card ?? null;
  const values = card?.values ?? {};
  // From the cards' last year on: no key can outlast it (the service's sentence).
  const warning = r.warning ? `${r.warning[0].toUpperCase()}${r.warning.slice(1)}.` : null;
  return [
    el('h2', { text: t('keys.written') }),
    warning ? el('p', { class: 'status', role: 'note', text: warning }) : null,
    summary([
      [t('room'), r.room ?? params.room],
      r.guest ? [t('card.guest'), r.guest] : null,
      [t('card.kind'), kindWords(card)],
      values.begin && values.end ? [t('card.validity'), validity(values.begin, values.end)] : null,
      [t('card.verified'), t(r.verified ? 'card.verified.yes' : 'card.verified.no')],
      r.serial ? [t('card.serial'), r.serial] : null,
    ]),
    card ? cardDetails(card) : null,
  ];
}

async function submit(event) {
  event.preventDefault();
  say($('key-error'), '');
  show($('key-result'));
  const { job, error, focus } = request();
  if (error) {
    say($('key-error'), error);
    $(focus).focus();
    return;
  }
  running = job;
  $('key-submit').disabled = true;
  sync();
  try {
    const end = await desk.jobs.run(job, (j) => {
      running = j;
      waiting(j);
    });
    say($('key-status'), '');
    if (end.state === 'done') {
      say($('key-status'), t(`keys.done.${job.params.action}`, { room: end.result?.room ?? job.params.room }), 'done');
      show($('key-result'), result(end, job.params));
    } else {
      say($('key-error'), failureOf(end, desk.encoderName(end.encoder)));
    }
  } catch (e) {
    say($('key-status'), '');
    say($('key-error'), e.message);
  } finally {
    running = null;
    $('key-submit').disabled = false;
    $('key-cancel').hidden = true;
    sync();
    preview();
  }
}

export function init(d) {
  desk = d;
  $('key-until-help').textContent = t('keys.until.help', { zone: hotelZone() });
  form().addEventListener('submit', submit);
  form().addEventListener('change', () => {
    sync();
    preview();
  });
  let typing;
  form().addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(preview, 250);
  });
  $('key-cancel').addEventListener('click', async () => {
    if (!running?.id) return;
    try {
      await del(`/v1/jobs/${running.id}`);
    } catch (e) {
      say($('key-error'), e.message);
    }
  });
  sync();
}

export function shown() { preview(); }
