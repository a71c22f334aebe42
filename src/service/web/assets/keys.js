// Keys: a new key, a duplicate, an extension or a check-out card for a room,
// with the validity it will have shown before it is made.
import { get, query } from './api.js';
import { CardWait } from './cardwait.js';
import { failureOf } from './jobs.js';
import { hotelNow, hotelZone, t, wallClock, when } from './i18n.js';
import { $, cardDetails, el, kindWords, say, show, summary } from './ui.js';

const TIMED = new Set(['new', 'extend']);
const MOST_KEYS = 4;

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
  $('key-count').disabled = action() !== 'new' || running !== null;
}

// The key's params, or what is wrong with them; refused before anything is queued.
function request() {
  const room = $('key-room').value.trim();
  if (!room) return { error: t('keys.error.room'), focus: 'key-room' };
  if (desk.rooms.length && !desk.rooms.some((r) => r.number === room))
    return { error: t('keys.error.unknown', { room }), focus: 'key-room' };
  const params = { room, action: action() };
  if (params.action === 'new') {
    const count = Number($('key-count').value);
    if (!Number.isInteger(count) || count < 1 || count > MOST_KEYS) return { error: t('keys.error.count'), focus: 'key-count' };
    if (count > 1) params.keys = count;
  }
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
  const job = { encoder: desk.encoder(), operation: 'room_key', params };
  const reference = $('key-reference').value.trim();
  const guest = $('key-guest').value.trim();
  if (reference) job.reference = reference;
  if (guest) job.guest = guest;
  return { job };
}

const validity = (begin, end) => t('card.from.until', { begin: when(begin, 'stay'), end: when(end, 'stay') });

// What the key will hold, reckoned by the service as the job will reckon it.
async function preview() {
  const region = $('key-preview');
  const { job } = request();
  const mine = ++asked;
  if (!job || desk.service.desk === false) return say(region, '');
  try {
    const { keys, ...reckoned } = job.params;  // every key of a set holds the same validity
    const p = await get(`/v1/keys/preview${query(reckoned)}`);
    if (mine !== asked) return;
    say(region, p.begin && p.end ? t('keys.preview', { begin: when(p.begin, 'stay'), end: when(p.end, 'stay') }) : t('keys.preview.checkout'));
  } catch (e) {
    if (mine === asked) say(region, t('keys.preview.refused', { why: e.message }));
  }
}

let wait;  // the card the running job waits for

function waiting(job) {
  wait.follow(job);
  const encoder = desk.encoderName(job.encoder);
  if (job.state === 'pending') say($('key-status'), t('keys.pending', { encoder }), 'waiting');
  if (job.state === 'processing' && !wait.waiting) say($('key-status'), t('keys.place', { encoder }), 'waiting');
}

function result(job, params) {
  const r = job.result ?? {};
  const keys = Array.isArray(r.keys) ? r.keys : [];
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
      r.serial && keys.length < 2 ? [t('card.serial'), r.serial] : null,
      keys.length > 1 ? [t('keys.count.written'), String(keys.length)] : null,
      keys.length > 1 ? [t('keys.serials'), keys.map((k) => k.serial ?? '—').join(', ')] : null,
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
    const room = end.result?.room ?? job.params.room;
    const written = end.result?.keys?.length ?? 0;
    if (end.state === 'done') {
      say($('key-status'), written > 1 ? t('keys.done.set', { room, count: written }) : t(`keys.done.${job.params.action}`, { room }), 'done');
      show($('key-result'), result(end, job.params));
    } else {
      const why = failureOf(end, desk.encoderName(end.encoder));
      // Part of a set was written: those keys are the guest's; the rest is said with its reason.
      say($('key-error'), written > 0 ? t('keys.set.stopped', { room, count: written, of: job.params.keys, why }) : why);
      if (written > 0) show($('key-result'), result(end, job.params));
    }
  } catch (e) {
    say($('key-status'), '');
    say($('key-error'), e.message);
  } finally {
    running = null;
    wait.done();
    $('key-submit').disabled = false;
    sync();
    preview();
  }
}

export function init(d) {
  desk = d;
  $('key-until-help').textContent = t('keys.until.help', { zone: hotelZone() });
  wait = new CardWait(desk, { status: $('key-status'), countdown: $('key-wait'), cancel: $('key-cancel'), failed: (why) => say($('key-error'), why) });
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
  sync();
}

export function shown() { preview(); }
