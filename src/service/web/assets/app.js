// The desk page: signs in from the session cookie, keeps one event stream,
// and shows one view at a time (#keys, #read, #journal, #records, #encoders).
import { Events, get, onSignedOut, post } from './api.js';
import { Jobs } from './jobs.js';
import { $, el, say } from './ui.js';
import * as keys from './keys.js';
import * as read from './read.js';
import * as journal from './journal.js';
import * as records from './records.js';
import * as encoders from './encoders.js';

const views = { keys, read, journal, records, encoders };
// The roles in order; each may do what the ones before it may. The service
// refuses what a role does not cover; the page does not offer it.
const ROLES = ['clerk', 'manager', 'engineer', 'admin'];
const mayDo = (role, least) => ROLES.indexOf(role) >= ROLES.indexOf(least);
// The least role of each view: opening records are a manager's.
const viewRole = { keys: 'clerk', read: 'clerk', journal: 'clerk', records: 'manager', encoders: 'clerk' };
const names = { keys: 'Keys', read: 'Read', journal: 'Journal', records: 'Records', encoders: 'Encoders' };

const connectionText = {
  open: 'Connected to the key service; changes show as they happen.',
  lost: 'Connection to the key service lost; reconnecting…',
  closed: 'Not connected.',
};
const events = new Events((state) => {
  say($('connection'), connectionText[state]);
  // A stream lost because the session ended: the page says so instead of reconnecting.
  if (state === 'lost') get('/desk/session').catch(() => {});
});
const jobs = new Jobs(events);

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
};

let signedIn = false;

function signedOut(why) {
  signedIn = false;
  events.stop();
  $('views-nav').hidden = true;
  $('who').hidden = true;
  for (const v of document.querySelectorAll('.view')) v.hidden = v.id !== 'view-signed-out';
  $('signed-out-why').textContent = why;
  document.title = 'Signed out – Kelbra desk';
}
onSignedOut((message) => { if (signedIn) signedOut(message); });

async function loadEncoders() {
  const answer = await get('/v1/encoders');
  desk.encoders = Array.isArray(answer) ? answer : answer.encoders ?? [];
  const select = $('encoder');
  const chosen = select.value;
  select.replaceChildren(...desk.encoders.map((e) => el('option', { value: e.name, text: `${e.name} (${e.kind ?? 'encoder'})` })));
  if (desk.encoders.some((e) => e.name === chosen)) select.value = chosen;
}

async function loadRooms() {
  const answer = await get('/v1/rooms');
  desk.rooms = Array.isArray(answer) ? answer : answer.rooms ?? [];
  desk.rooms = desk.rooms.map((r) => ({ ...r, number: r.room ?? r.number }));
  $('room-list').replaceChildren(...desk.rooms.map((r) => el('option', {
    value: r.number,
    label: [r.building, r.floor && `floor ${r.floor}`].filter(Boolean).join(', ') || undefined,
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
  document.title = `${names[name]} – Kelbra desk`;
  for (const [n, v] of Object.entries(views)) if (n !== name) v.hidden?.();
  views[name].shown?.(desk);
}

async function start() {
  const params = new URLSearchParams(location.search);
  let session;
  try {
    session = await get('/desk/session');
  } catch (e) {
    const why = params.get('signin') === 'expired'
      ? 'That sign-in link was used already or has expired.'
      : e.status === 401 ? 'You are not signed in to the desk.' : e.message;
    signedOut(why);
    return;
  }
  if (params.has('signin')) history.replaceState(null, '', location.pathname + location.hash);
  signedIn = true;
  desk.role = ROLES.includes(session.role) ? session.role : 'clerk';
  $('clerk').textContent = `Signed in as ${session.name} (${desk.role})`;
  for (const a of document.querySelectorAll('#views-nav a')) {
    const view = a.getAttribute('href').slice(1);
    a.parentElement.hidden = !desk.may(viewRole[view]);
  }
  $('views-nav').hidden = false;
  $('who').hidden = false;
  try {
    desk.service = await get('/v1/service');
    await loadEncoders();
  } catch (e) {
    say($('connection'), e.message);
  }
  // Rooms come with the desk layer; without it the picker takes any number.
  if (desk.service.desk !== false) await loadRooms().catch(() => {});
  for (const v of Object.values(views)) v.init(desk, loadEncoders);
  events.on('open', () => { loadEncoders().catch(() => {}); });
  events.start();
  route();
}

$('signout').addEventListener('click', async () => {
  try {
    await post('/desk/signout');
    signedOut('You signed out.');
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
