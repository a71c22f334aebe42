// Encoders: state, queue and running job of each; the emulated encoder's
// card slot can be filled and emptied from here.
import { del, post } from './api.js';
import { $, el, say, show, table } from './ui.js';

let desk;
let reload;
let visible = false;
let stale = true;

function stateOf(e) {
  if (e.running) return 'busy';
  return e.state ?? 'idle';
}

function runningOf(e) {
  const r = e.running;
  if (r === null || r === undefined) return 'none';
  const job = typeof r === 'object' ? r : desk.jobs.seen.get(r) ?? { id: r };
  return `job ${job.id}${job.operation ? `: ${job.operation.replaceAll('_', ' ')}` : ''}${job.actor ? ` for ${job.actor}` : ''}`;
}

async function slot(e, place) {
  say($('encoders-error'), '');
  try {
    if (place) await post(`/v1/emulator/${encodeURIComponent(e.name)}/card`, {});
    else await del(`/v1/emulator/${encodeURIComponent(e.name)}/card`);
    say($('encoders-status'), place ? `A blank card lies on the emulated encoder ${e.name}.` : `The emulated encoder ${e.name} is empty.`, 'done');
  } catch (err) {
    say($('encoders-error'), err.message);
  }
}

function render() {
  stale = false;
  show($('encoders-table'), table('Encoders of this desk', [
    { label: 'Encoder', value: (e) => e.name },
    { label: 'Kind', value: (e) => e.kind ?? '' },
    { label: 'State', value: (e) => el('span', { class: `state-${stateOf(e)}`, text: stateOf(e) }) },
    { label: 'Jobs waiting', value: (e) => String(e.pending ?? e.queue ?? 0) },
    { label: 'Running job', value: runningOf },
    // The emulator's controls are an engineer's.
    { label: 'Card slot', value: (e) => ((desk.service.emulator || e.emulated) && desk.may('engineer')
      ? el('div', { class: 'actions' },
        el('button', { type: 'button', 'aria-label': `Place a card on ${e.name}`, onclick: () => slot(e, true) }, 'Place a card'),
        el('button', { type: 'button', 'aria-label': `Remove the card from ${e.name}`, onclick: () => slot(e, false) }, 'Remove the card'))
      : desk.service.emulator || e.emulated ? 'emulated' : 'a real encoder') },
  ], desk.encoders));
}

function changed() {
  if (!visible) {
    stale = true;
    return;
  }
  reload().then(render, (e) => say($('encoders-error'), e.message));
}

export function init(d, loadEncoders) {
  desk = d;
  reload = loadEncoders;
  for (const type of ['job', 'card_placed', 'card_removed']) desk.events.on(type, changed);
}

export function shown() {
  visible = true;
  if (stale) changed();
  else render();
}

export function hidden() { visible = false; }
