// The desk page: signs in from the session cookie, keeps one event stream,
// and shows one view at a time (#keys, #read, #journal, #records, #encoders).
import { Events, get, onSignedOut, post } from './api.js';
import { sayDates } from './datefields.js';
import { Jobs } from './jobs.js';
import { choose, hotelZone, setZone, t, translate } from './i18n.js';
import { $, el, say } from './ui.js';
import * as keys from './keys.js';
import * as read from './read.js';
import * as journal from './journal.js';
import * as records from './records.js';
import * as encoders from './encoders.js';

// The roles in order; each may do what the ones before it may. The service
// refuses what a role does not cover; the page does not offer it.
const ROLES = ['clerk', 'manager', 'engineer', 'admin'];
const mayDo = (role, least) => ROLES.indexOf(role) >= ROLES.indexOf(least);

// Every view, the least role that may open it and what it asks the service
// to do: the one place a view is offered or not.
export const VIEWS = [
  { name: 'keys', module: keys, role: 'clerk', operations: ['room_key'] },
  { name: 'read', module: read, role: 'clerk', operations: ['read_card'] },
  { name: 'journal', module: journal, role: 'clerk', operations: [] },
  { name: 'records', module: records, role: 'manager', operations: ['download_records'] },
  { name: 'encoders', module: encoders, role: 'clerk', operations: [] },
];
const views = Object.fromEntries(VIEWS.map((v) => [v.name, v.module]));
const viewRole = Object.fromEntries(VIEWS.map((v) => [v.name, v.role]));

const events = new Events((state) => {
  say($('connection'), t(`connection.${state}`));
  // A stream lost because the session ended: the page says so instead of reconnecting.
  if (state === 'lost') get('/desk/session').catch(() => {});
});
const jobs = new Jobs(events);

// "FRONT1 — D12C": an encoder as the hotel names it, by the workstations it
// serves and the kind on its label.
export function encoderName(e) {
  if (!e) return '';
  const label = e.label ?? String(e.kind ?? e.name).toUpperCase();
  const who = e.workstations?.length ? e.workstations.join(', ') : e.name.toUpperCase() !== label ? e.name : '';
  return who ? `${who} — ${label}` : label;
}

const desk = {
  events,
  jobs,
  rooms: [],
  encoders: [],
  service: {},
  role: 'clerk',
  may: (least) => mayDo(desk.role, least),
  encoder: () => $('encoder').value,
  encoderInfo: () => desk.encoders.find((e) => e.name === $('encoder').value),
  encoderName: (name = $('encoder').value) => encoderName(desk.encoders.find((e) => e.name === name)) || name,
  roomOfLock: (lock) => desk.rooms.find((r) => r.lock === lock)?.number,
};

let signedIn = false;

function signedOut(why) {
  signedIn = false;
  events.stop();
  $('views-nav').hidden = true;
  $('who').hidden = true;
  for (const v of document.querySelectorAll('.view')) v.hidden = v.id !== 'view-signed-out';
  $('signed-out-why').textContent = why;
  document.title = t('title', { view: t('signedout.title') });
}
onSignedOut(() => { if (signedIn) signedOut(t('signedout.ended')); });

async function loadEncoders() {
  const answer = await get('/v1/encoders');
  desk.encoders = Array.isArray(answer) ? answer : answer.encoders ?? [];
  const select = $('encoder');
  // The desk's own encoder first time round; the clerk's pick after that.
  const chosen = select.value || desk.service.workstation?.encoder;
  select.replaceChildren(...desk.encoders.map((e) => el('option', { value: e.name, text: encoderName(e) })));
  if (desk.encoders.some((e) => e.name === chosen)) select.value = chosen;
}

async function loadRooms() {
  const answer = await get('/v1/rooms');
  desk.rooms = Array.isArray(answer) ? answer : answer.rooms ?? [];
  desk.rooms = desk.rooms.map((r) => ({ ...r, number: r.room ?? r.number }));
  $('room-list').replaceChildren(...desk.rooms.map((r) => el('option', {
    value: r.number,
    label: [r.building, r.floor].filter(Boolean).join(', ') || undefined,
  })));
}

function route() {
  if (!signedIn) return;
  const asked = location.hash.slice(1);
  const name = asked in views && desk.may(viewRole[asked]) ? asked : 'keys';
  for (const v of document.querySelectorAll('.view')) v.hidden = v.id !== `view-${name}`;
  for (const a of document.querySelectorAll('#views-nav a')) {
    if (a.getAttribute('href') === `#${name}`) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.title = t('title', { view: t(`view.${name}`) });
  for (const [n, v] of Object.entries(views)) if (n !== name) v.hidden?.();
  views[name].shown?.(desk);
}

async function start() {
  const params = new URLSearchParams(location.search);
  let session;
  try {
    session = await get('/desk/session');
  } catch (e) {
    await choose(null, e.body?.languages);
    translate();
    signedOut(params.get('signin') === 'expired' ? t('signedout.link') : e.status === 401 ? t('signedout.none') : e.message);
    return;
  }
  if (params.has('signin')) history.replaceState(null, '', location.pathname + location.hash);
  try {
    desk.service = await get('/v1/service');
  } catch (e) {
    say($('connection'), e.message);
  }
  await choose(desk.service.workstation?.language, session.languages);
  setZone(desk.service.hotel?.time_zone ?? 'UTC');
  translate();
  say($('connection'), t('connection.connecting'));
  signedIn = true;
  desk.role = ROLES.includes(session.role) ? session.role : 'clerk';
  $('clerk').textContent = t('signed.in', { name: session.name, role: t(`role.${desk.role}`) });
  for (const a of document.querySelectorAll('#views-nav a')) {
    const view = a.getAttribute('href').slice(1);
    a.parentElement.hidden = !desk.may(viewRole[view]);
  }
  $('views-nav').hidden = false;
  $('who').hidden = false;
  await loadEncoders().catch((e) => say($('connection'), e.message));
  // Rooms come with the desk layer; without it the picker takes any number.
  if (desk.service.desk !== false) await loadRooms().catch(() => {});
  desk.zone = hotelZone();
  for (const v of VIEWS) v.module.init(desk, loadEncoders);
  sayDates();
  events.on('open', () => { loadEncoders().catch(() => {}); });
  events.start();
  route();
}

$('signout').addEventListener('click', async () => {
  try {
    await post('/desk/signout');
    signedOut(t('signedout.self'));
  } catch (e) {
    say($('connection'), e.message);
  }
});
$('encoder').addEventListener('change', () => route());
window.addEventListener('hashchange', () => {
  route();
  $('main').focus();
});

start();
