// Keys: a new key, a duplicate, an extension or a check-out card for a room.
import { del } from './api.js';
import { failureOf } from './jobs.js';
import { $, cardTable, el, say, show, when } from './ui.js';

const ACTIONS = {
  new: { stay: true, done: 'New key written and verified' },
  duplicate: { stay: false, done: 'Duplicate key written and verified' },
  extend: { stay: true, done: 'Key extended, written and verified' },
  checkout: { stay: false, done: 'Check-out card written and verified' },
};

let desk;
let running = null;

const form = () => $('key-form');
const action = () => form().elements.action.value;
const stay = () => form().elements.stay.value;

function sync() {
  const needsStay = ACTIONS[action()].stay;
  $('key-stay').disabled = !needsStay || running !== null;
  $('key-nights').disabled = !needsStay || stay() !== 'nights';
  $('key-until').disabled = !needsStay || stay() !== 'until';
}

// Refuses what the service would refuse, before anything is queued.
function request() {
  const room = $('key-room').value.trim();
  if (!room) return { error: 'Enter a room number.', focus: 'key-room' };
  if (desk.rooms.length && !desk.rooms.some((r) => r.number === room))
    return { error: `Room ${room} is not in the rooms table. Pick one from the list.`, focus: 'key-room' };
  const params = { room, action: action() };
  if (ACTIONS[params.action].stay) {
    if (stay() === 'nights') {
      const nights = Number($('key-nights').value);
      if (!Number.isInteger(nights) || nights < 1 || nights > 365)
        return { error: 'Nights must be a whole number from 1 to 365.', focus: 'key-nights' };
      params.nights = nights;
    } else {
      const until = $('key-until').value;
      if (!until) return { error: 'Enter the date and time the key stops opening the door.', focus: 'key-until' };
      if (new Date(until) <= new Date()) return { error: 'The until time must lie in the future.', focus: 'key-until' };
      params.until = until;
    }
  }
  return { job: { encoder: desk.encoder(), operation: 'room_key', params } };
}

function waiting(job) {
  const where = `the encoder ${job.encoder ?? desk.encoder()}`;
  if (job.state === 'pending') say($('key-status'), `Waiting for ${where}; other cards are ahead of this one.`, 'waiting');
  if (job.state === 'processing') say($('key-status'), `Place a card on ${where}.`, 'waiting');
  $('key-cancel').hidden = job.state !== 'pending';
}

function result(job, params) {
  const r = job.result ?? {};
  const card = r.card ?? r.written?.card ?? null;
  const lines = [
    r.room ?? params.room ? ['Room', r.room ?? params.room] : null,
    r.begin ? ['Valid from', when(r.begin)] : null,
    r.end ? ['Valid until', when(r.end)] : null,
    r.serial ? ['Card serial', r.serial] : null,
  ].filter(Boolean);
  // From the cards' last year on: no key can outlast it.
  const warning = r.warning ? r.warning[0].toUpperCase() + r.warning.slice(1) + '.' : null;
  return [
    el('h2', { text: 'Written card' }),
    warning ? el('p', { class: 'status', role: 'note', text: warning }) : null,
    el('dl', { class: 'summary' }, lines.map(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })])),
    card ? cardTable('What the card holds', card) : null,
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
      const room = end.result?.room ?? job.params.room;
      say($('key-status'), `${ACTIONS[job.params.action].done}: room ${room}.`, 'done');
      show($('key-result'), result(end, job.params));
    } else {
      say($('key-error'), failureOf(end));
    }
  } catch (e) {
    say($('key-status'), '');
    say($('key-error'), e.message);
  } finally {
    running = null;
    $('key-submit').disabled = false;
    $('key-cancel').hidden = true;
    sync();
  }
}

export function init(d) {
  desk = d;
  form().addEventListener('submit', submit);
  form().addEventListener('change', sync);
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

export function shown() {}
