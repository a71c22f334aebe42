// Read: the card on the encoder, explained field by field.
import { failureOf } from './jobs.js';
import { $, cardTable, el, say, show } from './ui.js';

let desk;

async function readCard() {
  const button = $('read-go');
  button.disabled = true;
  say($('read-error'), '');
  show($('read-result'));
  const encoder = desk.encoder();
  try {
    const end = await desk.jobs.run({ encoder, operation: 'read_card', params: {} }, (j) => {
      if (j.state === 'pending') say($('read-status'), `Waiting for the encoder ${encoder}; other jobs are ahead.`, 'waiting');
      if (j.state === 'processing') say($('read-status'), `Reading the card on the encoder ${encoder}…`, 'waiting');
    });
    if (end.state !== 'done') {
      say($('read-status'), '');
      say($('read-error'), failureOf(end));
      return;
    }
    const r = end.result ?? {};
    const card = r.card ?? r;
    say($('read-status'), `The card on the encoder ${encoder} holds a ${card.kind_name ?? card.kind ?? 'card'}.`, 'done');
    const extra = [];
    if (r.serial) extra.push({ label: 'Card serial', value: r.serial, detail: 'read-card answer bytes 28-31' });
    if (card.image) extra.push({ label: 'Image', value: card.image, detail: 'the card\'s 20 bytes' });
    show($('read-result'),
      cardTable(`Card on the encoder ${encoder}`, card, extra),
      (card.notes ?? []).length ? el('ul', { class: 'notes' }, card.notes.map((n) => el('li', { text: n }))) : null);
  } catch (e) {
    say($('read-status'), '');
    say($('read-error'), e.message);
  } finally {
    button.disabled = false;
  }
}

export function init(d) {
  desk = d;
  $('read-go').addEventListener('click', readCard);
}

export function shown() {}
