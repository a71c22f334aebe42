// Encoders: each one as the hotel names it, the workstation it belongs to,
// the card on it, its queue and running job, following the event stream. The
// emulated encoder's card slot can be filled and emptied from here.
import { del, post } from './api.js';
import { t } from './i18n.js';
import { $, el, kindWords, say, show, table } from './ui.js';

let desk;
let reload;
let visible = false;
let stale = true;

const stateOf = (e) => (e.running ? 'busy' : 'idle');

const OPERATION_WORDS = { room_key: 'op.new', read_card: 'op.read_card', download_records: 'op.download_records', issue: 'op.issue', init_card: 'op.init_card' };

function runningOf(e) {
  const r = e.running;
  if (r === null || r === undefined) return t('encoders.running.none');
  const job = typeof r === 'object' ? r : desk.jobs.seen.get(r) ?? { id: r };
  const action = job.params?.action;
  const operation = action ? t(`op.${action}`) : job.operation ? t(OPERATION_WORDS[job.operation] ?? job.operation) : '';
  return t(job.actor ? 'encoders.running.for' : 'encoders.running.job', { id: job.id, operation, actor: job.actor });
}

// None, blank, a key for room …; a real encoder's card is known only once read.
function cardOf(e) {
  if (!('card' in e)) return t('encoders.card.unknown');
  if (e.card === null) return t('encoders.card.none');
  if (e.card.kind === 'blank') return t('encoders.card.blank');
  const kind = kindWords(e.card);
  return e.card.room ? t('encoders.card.room', { kind, room: e.card.room }) : t('encoders.card.kind', { kind });
}

async function slot(e, place) {
  say($('encoders-error'), '');
  const encoder = desk.encoderName(e.name);
  try {
    if (place) await post(`/v1/emulator/${encodeURIComponent(e.name)}/card`, {});
    else await del(`/v1/emulator/${encodeURIComponent(e.name)}/card`);
    say($('encoders-status'), t(place ? 'encoders.placed' : 'encoders.removed', { encoder }), 'done');
  } catch (err) {
    say($('encoders-error'), err.message);
  }
}

function render() {
  stale = false;
  show($('encoders-table'), table(t('encoders.caption'), [
    { label: t('encoders.encoder'), value: (e) => desk.encoderName(e.name) },
    { label: t('encoders.owner'), value: (e) => (e.workstations?.length ? e.workstations.join(', ') : t('encoders.owner.none')) },
    { label: t('encoders.card'), value: cardOf, class: 'card-on' },
    { label: t('encoders.state'), value: (e) => el('span', { class: `state-${stateOf(e)}`, text: t(`encoders.state.${stateOf(e)}`) }) },
    { label: t('encoders.waiting'), value: (e) => String(e.pending ?? e.queue ?? 0) },
    { label: t('encoders.running'), value: runningOf },
    // The emulator's controls are an engineer's.
    { label: t('encoders.slot'), value: (e) => ((desk.service.emulator || e.emulated) && desk.may('engineer')
      ? el('div', { class: 'actions' },
        el('button', { type: 'button', 'aria-label': t('encoders.place.label', { encoder: desk.encoderName(e.name) }), onclick: () => slot(e, true) }, t('encoders.place')),
        el('button', { type: 'button', 'aria-label': t('encoders.remove.label', { encoder: desk.encoderName(e.name) }), onclick: () => slot(e, false) }, t('encoders.remove')))
      : t(desk.service.emulator || e.emulated ? 'encoders.slot.emulated' : 'encoders.slot.real')) },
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
