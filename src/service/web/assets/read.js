// Read: the card on the encoder in hotel words (the room, the kind, whether
// it opens now), the byte-level explanation folded under its details.
import { CardWait } from './cardwait.js';
import { failureOf } from './jobs.js';
import { t, wallClock, when } from './i18n.js';
import { $, cardDetails, kindWords, say, show, summary } from './ui.js';

let desk;
let wait;  // the card the read waits for

// Valid now, expired or not yet valid, as the card's times (the hotel's wall clock) say.
function standing(values) {
  if (!values?.begin || !values?.end) return null;
  const now = new Date();
  const words = { begin: when(values.begin, 'stay'), end: when(values.end, 'stay') };
  const state = wallClock(values.end) <= now ? 'expired' : wallClock(values.begin) > now ? 'later' : 'now';
  return { state, sentence: t(`read.valid.${state}`, words), span: t('card.from.until', words) };
}

async function readCard() {
  const button = $('read-go');
  button.disabled = true;
  say($('read-error'), '');
  show($('read-result'));
  const encoder = desk.encoder();
  const name = desk.encoderName(encoder);
  try {
    const end = await desk.jobs.run({ encoder, operation: 'read_card', params: {} }, (j) => {
      wait.follow(j);
      if (j.state === 'pending') say($('read-status'), t('read.pending', { encoder: name }), 'waiting');
      if (j.state === 'processing' && !wait.waiting) say($('read-status'), t('read.reading', { encoder: name }), 'waiting');
    });
    if (end.state !== 'done') {
      say($('read-status'), '');
      // Nothing is written by a read: its cancel says only that.
      say($('read-error'), end.state === 'cancelled' ? t('read.cancelled') : failureOf(end, name));
      return;
    }
    const r = end.result ?? {};
    const card = r.card ?? r;
    const values = card.values ?? {};
    const room = r.room ?? desk.roomOfLock(values.lock);
    const kind = kindWords(card);
    const valid = standing(values);
    say($('read-status'), [room ? t('read.holds.room', { encoder: name, kind, room }) : t('read.holds', { encoder: name, kind }), valid?.sentence]
      .filter(Boolean).join(' '), 'done');
    const extra = [];
    if (r.serial) extra.push({ label: t('card.serial'), value: r.serial, detail: t('card.serial.where') });
    if (card.image) extra.push({ label: t('card.image'), value: card.image, detail: t('card.image.where') });
    show($('read-result'),
      summary([
        values.lock ? [t('room'), room ?? t('read.room.none', { lock: values.lock })] : null,
        [t('card.kind'), kind],
        valid ? [t('card.validity'), valid.span] : null,
        valid ? [t('read.state'), t(`read.state.${valid.state}`)] : null,
        r.serial ? [t('card.serial'), r.serial] : null,
      ]),
      cardDetails(card, extra));
  } catch (e) {
    say($('read-status'), '');
    say($('read-error'), e.message);
  } finally {
    wait.done();
    button.disabled = false;
  }
}

export function init(d) {
  desk = d;
  wait = new CardWait(desk, { status: $('read-status'), countdown: $('read-wait'), cancel: $('read-cancel'), failed: (why) => say($('read-error'), why) });
  $('read-go').addEventListener('click', readCard);
}

export function shown() {}
