// The web desk in a real browser against kelbra serve and the emulated
// encoder: one browser and one service for the whole suite, tests in order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { BROWSER_ZONE, launch } from './browser.mjs';
import { HOTEL_ZONE, startService } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
// The pictures of docs/desk.md are rewritten only when asked for
// (KELBRA_UPDATE_SCREENSHOTS=1); a plain run leaves the repository clean and
// puts its screenshots in the build tree.
const updating = process.env.KELBRA_UPDATE_SCREENSHOTS === '1';
const shots = updating ? path.join(root, 'docs/desk') : path.join(root, 'build/native/tests/service/web/screenshots');
const axeSource = fs.readFileSync(path.join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');
const VIEWS = ['keys', 'read', 'journal', 'records', 'encoders'];
const STEP = 20000;  // the longest a single step may take, in ms

let service;
let browser;
let page;
let room;  // a room of the rooms table
let lock;  // the lock number the new key was written for
let keyEnd;  // the new key's end, as the service reckoned it ("2027-01-03T11:00")

// The offset a zone shows at an instant, as Intl writes it ("GMT+1").
const offsetIn = (zone, date) => new Intl.DateTimeFormat('en-GB', { timeZone: zone, timeZoneName: 'shortOffset' })
  .formatToParts(date).find((p) => p.type === 'timeZoneName').value;
// The hotel's date some days from today ("2027-01-03").
function hotelDay(days) {
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: HOTEL_ZONE }).format(new Date());
  const [y, m, d] = today.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d + days)).toISOString().slice(0, 10);
}
// A card time of the hotel's wall clock, as the instant it is.
function hotelInstant(wall) {
  const guess = new Date(`${wall}:00Z`);
  const off = (d) => {
    const m = /GMT([+-]\d+)?(?::(\d+))?/.exec(offsetIn(HOTEL_ZONE, d));
    const h = Number(m[1] ?? 0);
    return (h * 60 + Math.sign(h || 1) * Number(m[2] ?? 0)) * 60000;
  };
  return new Date(guess.getTime() - off(new Date(guess.getTime() - off(guess))));
}
// How the page writes a validity's time for a clerk: "Sun 3 Jan, 11:00 GMT+1".
const stayWords = (wall, locale = 'en-GB') => new Intl.DateTimeFormat(locale, {
  weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', timeZone: HOTEL_ZONE, timeZoneName: 'shortOffset',
}).format(hotelInstant(wall));
const violations = [];  // CSP reports seen by the page

before(async () => {
  service = await startService();
  browser = await launch();
  page = browser.context.pages()[0] ?? await browser.context.newPage();
  page.setDefaultTimeout(STEP);
  page.on('console', (m) => { if (m.type() === 'error') console.log(`page: ${m.text()}`); });
  await page.exposeFunction('reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => window.reportViolation(`${e.violatedDirective} ${e.blockedURI}`));
  });
  fs.mkdirSync(shots, { recursive: true });
  console.log(`screenshots: ${shots}${updating ? ' (the pictures of docs/desk.md)' : ''}`);
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

async function view(name) {
  await page.locator('#views-nav').getByRole('link', { name: new RegExp(`^${name}$`, 'i') }).click();
  await page.locator(`#view-${name}`).waitFor({ state: 'visible' });
}

// Each view by its address: axe finds no A/AA violation at 1366×768, nor at
// 200 % zoom (683×384 CSS pixels), where nothing may need sideways scrolling
// of the page (tables scroll in their own region).
async function everyViewPasses(on, language, before = async () => {}) {
  for (const name of VIEWS) {
    await on.goto(`${service.url}/#${name}`);
    await on.locator(`#view-${name}`).waitFor({ state: 'visible' });
    await on.setViewportSize({ width: 1366, height: 768 });
    await before(name);
    await axe(`${name} (${language})`, on);
    await on.setViewportSize({ width: 683, height: 384 });
    const wide = await on.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(wide <= 0, `${name} (${language}) at 200 %: ${wide} px wider than the window`);
    await axe(`${name} (${language}) at 200 %`, on);
  }
  await on.setViewportSize({ width: 1366, height: 768 });
}

// Every text a live region showed, in order, from a page-side observer.
async function watch(id) {
  await page.evaluate((region) => {
    window.seen = window.seen ?? {};
    window.seen[region] = [];
    const node = document.getElementById(region);
    new MutationObserver(() => window.seen[region].push(node.textContent)).observe(node, { childList: true, characterData: true, subtree: true });
  }, id);
}
const seen = (id) => page.evaluate((region) => window.seen[region], id);

async function axe(label, on = page) {
  await on.evaluate(axeSource);  // evaluated by the driver, so the page's CSP still holds for the page
  const result = await on.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
  }));
  const found = result.violations.map((v) => `${label}: ${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(found, [], found.join('\n'));
  assert.ok(result.passes.length > 10, `${label}: axe checked too little (${result.passes.length} rules passed)`);
}

async function screenshot(name) {
  await page.setViewportSize({ width: 1366, height: 768 });
  // From the view's top, as a clerk sees it (a click may have scrolled the form).
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

test('a one-time link signs the page in; the cookie is HttpOnly and SameSite=Strict', async () => {
  const link = await service.link();
  const response = await page.goto(link);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.ok(!page.url().includes('ticket'), 'the ticket is not left in the address bar');
  await page.getByText(`Signed in as ${service.clerk}`).waitFor();
  const cookies = await browser.context.cookies(service.url);
  const session = cookies.find((c) => c.name === 'kelbra_desk');
  assert.ok(session, 'the session cookie is set');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie.includes('kelbra_desk')), false, 'the page cannot read the session');
  await page.locator('#connection').getByText('Connected').waitFor();

  // The page starts on this desk's own encoder (FRONT1's D12C, though the
  // API lists the D12 first), named as the hotel names it.
  assert.equal(await page.locator('#encoder').inputValue(), service.encoder);
  const names = await page.locator('#encoder option').allTextContents();
  assert.equal(names[names.indexOf(service.encoderName)], service.encoderName, `encoders offered: ${names}`);
  assert.ok(names.every((n) => !/\(|^d12/.test(n)), `no "d12c (d12c)": ${names}`);

  // The page's headers: a strict policy, no framing.
  const headers = response.headers();
  assert.match(headers['content-security-policy'], /script-src 'self'/);
  assert.match(headers['content-security-policy'], /frame-ancestors 'none'/);
  assert.doesNotMatch(headers['content-security-policy'], /unsafe-inline|unsafe-eval/);
  assert.equal(headers['x-frame-options'], 'DENY');

  // The same link a second time opens no session.
  const again = await fetch(link, { redirect: 'manual' });
  assert.equal(again.status, 303);
  assert.equal(again.headers.get('location'), '/?signin=expired');
  assert.equal(again.headers.get('set-cookie'), null);
  service.usedLink = link;
});

test('the rooms table fills the searchable room picker', async (t) => {
  if (!service.info.desk) return t.skip('this kelbra serve runs without the desk layer: no rooms, no room keys');
  const options = await page.locator('#room-list option').evaluateAll((o) => o.map((x) => x.value));
  assert.ok(options.length >= 2, `rooms listed: ${options}`);
  room = options[0];
});

test('a card read with the kelbra tool is in the journal, in the page\'s words', async () => {
  await view('journal');
  await page.locator('#journal-room').fill('');
  await page.getByRole('button', { name: 'Show' }).click();
  const rows = page.locator('#journal-table tbody tr');
  await rows.first().waitFor();
  const heads = await page.locator('#journal-table thead th').allTextContents();
  const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
  const column = (name) => heads.indexOf(name);
  const byTool = cells.find((c) => c[column('Who')] === 'cli');
  assert.ok(byTool, `the tool's read is listed: ${cells.map((c) => c.join(' | ')).join('\n')}`);
  assert.equal(byTool[column('Operation')], 'card read');
  assert.equal(byTool[column('Status')], 'done');
});

test('a new key and a duplicate: "Place a card" while waiting, the verified result, both in the journal', async (t) => {
  if (!service.info.desk) return t.skip('this kelbra serve runs without the desk layer: no rooms, no room keys');
  await view('keys');
  await watch('key-status');
  await page.getByLabel('Room').first().fill(room);
  await page.getByLabel('New key').check();
  await page.getByLabel('Nights').fill('2');
  // Before the card is made: its validity, as the service reckons it (two
  // nights, to the hotel's check-out at 11:00), in the hotel's zone.
  keyEnd = `${hotelDay(2)}T11:00`;
  const until = stayWords(keyEnd);
  await page.locator('#key-preview').getByText(`until ${until}`).waitFor();
  const before = await page.locator('#key-preview').textContent();
  assert.match(before, /^The key will be valid from .+ until /, before);
  assert.notEqual(offsetIn(HOTEL_ZONE, new Date()), offsetIn(BROWSER_ZONE, new Date()));
  assert.ok(!before.includes(offsetIn(BROWSER_ZONE, new Date())), `no time in the browser's zone: ${before}`);
  await page.getByRole('button', { name: 'Make the card' }).click();
  await page.locator('#key-status').getByText(`New key written and verified: room ${room}.`).waitFor();
  const asked = await seen('key-status');
  assert.ok(asked.some((t) => t.startsWith(`Place a card on the encoder ${service.encoderName}`)), `the clerk was asked for a card: ${asked.join(' | ')}`);
  // After it: the room, the validity the clerk tells the guest, verified;
  // the bytes folded under "Card details".
  const summary = page.locator('#key-result dl.summary');
  const said = Object.fromEntries(await summary.locator('dt').evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal(said.Room, room);
  assert.ok(said.Valid.startsWith('from ') && said.Valid.endsWith(` until ${until}`), said.Valid);
  assert.match(said.Verified, /^yes/);
  assert.match(said['Card serial'], /^[0-9A-F]{8}$/);
  const details = page.locator('#key-result details');
  assert.equal(await details.evaluate((d) => d.open), false, 'the byte-level table is folded away');
  assert.equal(await details.locator('summary').textContent(), 'Card details');
  assert.equal(await page.locator('#key-result table').isVisible(), false);
  const written = page.locator('#key-result tr', { hasText: 'Lock number' }).locator('td').first();
  lock = (await written.textContent()).trim();
  assert.match(lock, /^\d{4}-\d{4}$/);
  await screenshot('keys-new');

  await page.getByLabel('Duplicate of the current key').check();
  assert.equal(await page.locator('#key-stay').evaluate((f) => f.disabled), true, 'a duplicate keeps the current key\'s dates');
  await page.getByRole('button', { name: 'Make the card' }).click();
  await page.locator('#key-status').getByText(`Duplicate key written and verified: room ${room}.`).waitFor();
  assert.equal(await page.locator('#key-error').textContent(), '');

  await view('journal');
  await page.getByLabel('Room').and(page.locator('#journal-room')).fill(room);
  await page.getByRole('button', { name: 'Show' }).click();
  const rows = page.locator('#journal-table tbody tr');
  await rows.first().waitFor();
  const texts = await rows.allTextContents();
  const ours = texts.filter((t) => t.includes(room));
  assert.ok(ours.length >= 2, `journal rows: ${texts.join(' | ')}`);
  assert.match(ours[0], /duplicate/i, 'newest first');
  assert.match(ours[1], /new/i);
});

test('extend the key, then a check-out card: each verified', async (t) => {
  if (!room) return t.skip('no room key was made');
  await view('keys');
  await page.getByLabel('Room').first().fill(room);
  await page.getByLabel('Extend the current key').check();
  await page.getByLabel('Nights').fill('1');
  await page.getByRole('button', { name: 'Make the card' }).click();
  await page.locator('#key-status').getByText(`Key extended, written and verified: room ${room}.`).waitFor();
  await page.getByLabel('Check-out card').check();
  assert.equal(await page.locator('#key-stay').evaluate((f) => f.disabled), true, 'a check-out card has no stay');
  await page.getByRole('button', { name: 'Make the card' }).click();
  await page.locator('#key-status').getByText(`Check-out card written and verified: room ${room}.`).waitFor();
  assert.match(await page.locator('#key-result').textContent(), /check-out/i);
  // The room has no current key now: a duplicate is refused in words.
  await page.getByLabel('Duplicate of the current key').check();
  await page.getByRole('button', { name: 'Make the card' }).click();
  const error = page.locator('#key-error');
  await error.getByText(/./).waitFor();
  assert.match(await error.textContent(), /key/i);
  // The next test reads back a guest key: a new one for the room, one night.
  await page.getByLabel('New key').check();
  keyEnd = `${hotelDay(1)}T11:00`;
  await page.getByRole('button', { name: 'Make the card' }).click();
  await page.locator('#key-status').getByText(`New key written and verified: room ${room}.`).waitFor();
});

test('read back: the room, the kind and whether it opens now; the fields under the card\'s details', async () => {
  if (!lock) {
    // No room key was made here: a guest card written through the API stands in for it.
    lock = '0102-0304';
    keyEnd = `${hotelDay(2)}T12:00`;
    const made = await service.api('POST', '/v1/jobs?wait=20', {
      encoder: service.encoder,
      operation: 'issue',
      params: { card: { kind: 'guest', site: 3413624, lock, begin: `${hotelDay(0)}T00:00`, end: keyEnd } },
    });
    assert.equal(made.body?.state, 'done', JSON.stringify(made.body));
  }
  await view('read');
  await page.getByRole('button', { name: 'Read the card' }).click();
  const status = page.locator('#read-status');
  await status.getByText(/guest key/).waitFor();
  const words = await status.textContent();
  if (room) assert.ok(words.includes(`a guest key for room ${room}.`), words);
  assert.ok(words.endsWith(`Valid now, until ${stayWords(keyEnd)}.`), words);
  assert.doesNotMatch(words, /0102-|lock/i, 'a room, not a lock');
  const table = page.locator('#read-result table');
  assert.equal(await table.isVisible(), false, 'the fields are folded under the card\'s details');
  await page.locator('#read-result details summary').click();
  await table.waitFor();
  const text = await table.textContent();
  for (const label of ['Kind', 'Site code', 'Lock number', 'Valid from', 'Valid until', 'Card serial'])
    assert.ok(text.includes(label), `read shows ${label}`);
  assert.ok(text.includes(lock), `the key's lock ${lock} is on the card`);
  assert.ok(text.includes('image bytes'), 'where each field lies');
  await screenshot('read');
});

test('the no-card error, in words a clerk can act on', async () => {
  await view('encoders');
  const slot = page.getByRole('button', { name: `Remove the card from ${service.encoderName}`, exact: true });
  await slot.click();
  await page.locator('#encoders-status').getByText('is empty').waitFor();
  await view('read');
  await page.getByRole('button', { name: 'Read the card' }).click();
  const error = page.locator('#read-error');
  await error.getByText(/card/i).waitFor();
  const message = await error.textContent();
  assert.match(message, /no card/i);
  assert.match(message, /place/i, `tells the clerk what to do: ${message}`);
  assert.equal(await page.locator('#read-wait').isVisible(), false, 'no countdown once the wait is over');
  assert.equal(await page.locator('#read-cancel').isVisible(), false, 'nothing left to cancel');
  await view('keys');
  if (room) {
    await page.getByRole('button', { name: 'Make the card' }).click();
    await page.locator('#key-error').getByText(/no card/i).waitFor();
  }
  await view('encoders');
  await page.getByRole('button', { name: `Place a card on ${service.encoderName}`, exact: true }).click();
  await page.locator('#encoders-status').getByText('A blank card lies').waitFor();
});

test('a read with no card waits for one, counting down with Cancel: a card placed is read, Cancel ends the wait', async () => {
  const status = page.locator('#read-status');
  const countdown = page.locator('#read-wait');
  const cancel = page.getByRole('button', { name: 'Cancel' }).and(page.locator('#read-cancel'));
  const readWaiting = async () => {
    assert.equal((await service.api('DELETE', `/v1/emulator/${service.encoder}/card`)).status, 200);
    await page.getByRole('button', { name: 'Read the card' }).click();
    await status.getByText('Place a card on FRONT1.').waitFor();
    await countdown.getByText(/^\d+ s left$/).waitFor();
    assert.equal(await cancel.isVisible(), true, 'Cancel is offered while the read waits');
  };
  await view('read');
  // The clerk lays a card on: it is read, and the wait's words go.
  await readWaiting();
  assert.equal((await service.api('POST', `/v1/emulator/${service.encoder}/card`, {})).status, 200);
  await status.getByText(`The card on the encoder ${service.encoderName} is a `).waitFor();
  assert.equal(await countdown.isVisible(), false);
  assert.equal(await cancel.isVisible(), false);
  assert.equal(await page.locator('#read-error').textContent(), '');

  // Cancel ends the wait at once.
  await readWaiting();
  await cancel.click();
  await page.locator('#read-error').getByText('The read was cancelled; place the card and read it again.').waitFor();
  assert.equal(await countdown.isVisible(), false);
  assert.equal(await cancel.isVisible(), false);
  assert.equal(await page.getByRole('button', { name: 'Read the card' }).isEnabled(), true);

  // The waiting page, for the eye and for axe (the wait may end meanwhile: axe checks whichever it finds).
  await readWaiting();
  await screenshot('read-waiting');
  await axe('read, waiting for a card');
  await page.setViewportSize({ width: 683, height: 384 });
  await axe('read, waiting for a card, at 200 %');
  await page.setViewportSize({ width: 1366, height: 768 });
  if (await cancel.isVisible()) await cancel.click();
  await page.locator('#read-error').getByText(/./).waitFor();
  assert.equal((await service.api('POST', `/v1/emulator/${service.encoder}/card`, {})).status, 200);
});

test('two keys in one go: the first written, the page asks for the next card and writes the duplicate on it', async (t) => {
  if (!room) return t.skip('no room key was made');
  await view('keys');
  await watch('key-status');
  await page.getByLabel('Room').first().fill(room);
  await page.getByLabel('New key').check();
  await page.getByLabel('Nights').fill('1');
  await page.getByLabel('Number of keys').fill('2');
  await page.getByLabel('Reservation (optional)').fill('R-7001');
  await page.getByLabel('Guest\'s name (optional)').fill('Ada Guest');
  await page.getByRole('button', { name: 'Make the card' }).click();
  // The first card still lies there: the page asks for the next, counting down, with a way out.
  await page.locator('#key-status').getByText(`Take the card off FRONT1 and place the next one.`).waitFor();
  await page.locator('#key-wait').getByText(/^\d+ s left$/).waitFor();
  assert.equal(await page.locator('#key-cancel').isVisible(), true, 'Cancel is offered while the page waits');
  await axe('keys, waiting for the next card');
  await screenshot('keys-next-card');
  // The first key is journalled done; the next has no entry before its card is there.
  const first = (await service.api('GET', `/v1/rooms/${room}/keys`)).body.keys[0];
  assert.deepEqual([first.operation, first.status], ['key-new', 'done']);
  // The clerk takes the guest's first card and lays the next one on.
  assert.equal((await service.api('DELETE', `/v1/emulator/${service.encoder}/card`)).status, 200);
  assert.equal((await service.api('POST', `/v1/emulator/${service.encoder}/card`, { serial: '0A0B0C0D' })).status, 200);
  await page.locator('#key-status').getByText(`2 keys written and verified: room ${room}.`).waitFor({ timeout: STEP });
  assert.equal(await page.locator('#key-wait').isVisible(), false);
  const summary = page.locator('#key-result dl.summary');
  const said = Object.fromEntries(await summary.locator('dt').evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal(said['Keys written'], '2');
  assert.equal(said['Card serials'], `${first.serial}, 0A0B0C0D`);
  // Both in the journal, with the reservation and the guest's name.
  const keys = (await service.api('GET', `/v1/rooms/${room}/keys`)).body.keys.slice(0, 2);
  assert.deepEqual(keys.map((k) => [k.operation, k.reference, k.guest, k.serial]),
    [['key-duplicate', 'R-7001', 'Ada Guest', '0A0B0C0D'], ['key-new', 'R-7001', 'Ada Guest', first.serial]]);
  assert.equal(keys[0].end, keys[1].end, 'one stay: the same validity on both cards');
  await page.getByLabel('Number of keys').fill('1');
  await page.getByLabel('Reservation (optional)').fill('');
  await page.getByLabel('Guest\'s name (optional)').fill('');
});

test('a key waiting for its card is cancelled from the page and nothing is written', async (t) => {
  if (!room) return t.skip('no room key was made');
  assert.equal((await service.api('DELETE', `/v1/emulator/${service.encoder}/card`)).status, 200);
  const before = (await service.api('GET', `/v1/rooms/${room}/keys`)).body;
  await view('keys');
  await page.getByLabel('Room').first().fill(room);
  await page.getByLabel('New key').check();
  await page.getByRole('button', { name: 'Make the card' }).click();
  await page.locator('#key-status').getByText('Place a card on FRONT1.').waitFor();
  await page.locator('#key-cancel').click();
  await page.locator('#key-error').getByText('The job was cancelled; nothing was written.').waitFor();
  await service.api('POST', `/v1/emulator/${service.encoder}/card`, {});
  const slot = (await service.api('GET', `/v1/emulator/${service.encoder}`)).body;
  assert.equal(slot.card.image, '00'.repeat(20), 'the card placed after the cancel stays blank');
  const after = (await service.api('GET', `/v1/rooms/${room}/keys`)).body;
  assert.equal(after.current.id, before.current.id, 'the room keeps its key');
  assert.equal(after.keys.length, before.keys.length + 1, 'the cancelled key is journalled');
  assert.equal(after.keys[0].status, 'failed');
  assert.equal(after.keys[0].failure, 'cancelled');
});

test('a 256-record download shows its progress live, then the table', async () => {
  await service.queueRecords(256);
  await view('records');
  await page.evaluate(() => {
    const bar = document.getElementById('records-progress');
    window.progressSeen = [];
    new MutationObserver(() => window.progressSeen.push(bar.value)).observe(bar, { attributes: true, attributeFilter: ['value', 'aria-valuetext'] });
  });
  await page.getByRole('button', { name: 'Download the records' }).click();
  await page.locator('#records-status').getByText('Downloaded 256 opening records.').waitFor({ timeout: 90000 });
  const progress = await page.evaluate(() => window.progressSeen);
  const between = new Set(progress.filter((v) => v > 0 && v < 256));
  assert.ok(between.size >= 8, `progress steps seen: ${[...between].join(',')}`);
  assert.deepEqual([...between], [...between].sort((a, b) => a - b), 'it only moves forward');
  assert.equal(await page.locator('#records-progress').evaluate((b) => b.value), 256);
  assert.equal(await page.locator('#records-table tbody tr').count(), 256);
});

test('the journal exports the entries shown as CSV', async () => {
  await view('journal');
  await page.locator('#journal-room').fill(room ?? '');
  await page.getByRole('button', { name: 'Show' }).click();
  await page.locator('#journal-table tbody tr').first().waitFor();
  const shown = await page.locator('#journal-table tbody tr').count();
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export CSV' }).click();
  const file = await (await download).path();
  const lines = fs.readFileSync(file, 'utf8').trim().split('\r\n');
  assert.match(lines[0], /^Time,Room,Operation,Status,Who,/);
  assert.ok(lines.length - 1 >= shown, `${lines.length - 1} exported, ${shown} shown:\n${lines.join('\n')}`);
  if (room) assert.ok(lines.slice(1).every((l) => l.split(',')[1] === room), 'only the room filtered');
  else assert.ok(lines.slice(1).some((l) => /records download/.test(l)), lines.join('\n'));
});

test('reads of a room\'s card are that room\'s in the journal, with validity and serial in the hotel\'s zone', async (t) => {
  if (!room) return t.skip('no room key was made');
  await view('journal');
  await page.locator('#journal-room').fill(room);
  await page.getByRole('button', { name: 'Show' }).click();
  const rows = page.locator('#journal-table tbody tr');
  await rows.first().waitFor();
  const heads = await page.locator('#journal-table thead th').allTextContents();
  for (const h of ['Time', 'Room', 'Valid from', 'Valid until', 'Card serial']) assert.ok(heads.includes(h), `columns: ${heads}`);
  const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
  const column = (name) => heads.indexOf(name);
  const read = cells.find((c) => c[column('Operation')] === 'card read');
  assert.ok(read, `a read of room ${room}'s card is listed under the room: ${cells.map((c) => c.join(' | ')).join('\n')}`);
  assert.equal(read[column('Room')], room);
  const key = cells.find((c) => c[column('Operation')] === 'new key' && c[column('Status')] === 'done');
  assert.match(key[column('Card serial')], /^[0-9A-F]{8}$/);
  // Every time with the hotel's offset, none in the browser's.
  const now = new Date();
  for (const c of [read, key]) {
    assert.ok(c[column('Time')].endsWith(offsetIn(HOTEL_ZONE, now)), c[column('Time')]);
    assert.ok(!c[column('Time')].includes(offsetIn(BROWSER_ZONE, now)), c[column('Time')]);
  }
  assert.match(key[column('Valid until')], /11:00 GMT[+-]\d/);

  // The CSV: the same times, ISO 8601 with the hotel's offset.
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export CSV' }).click();
  const lines = fs.readFileSync(await (await download).path(), 'utf8').trim().split('\r\n').map((l) => l.split(','));
  const csvHeads = lines[0];
  const offset = offsetIn(HOTEL_ZONE, now).replace('GMT', '') || '+0';
  const [, sign, hours, minutes] = /([+-])(\d+)(?::(\d+))?/.exec(offset);
  const iso = `${sign}${hours.padStart(2, '0')}:${(minutes ?? '00').padStart(2, '0')}`;
  for (const l of lines.slice(1)) {
    const time = l[csvHeads.indexOf('Time')];
    assert.match(time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/, time);
    assert.ok(time.endsWith(iso), `${time} is in the hotel's zone (${iso})`);
    const end = l[csvHeads.indexOf('Valid until')];
    if (end) assert.match(end, /^\d{4}-\d\d-\d\dT\d\d:\d\d[+-]\d\d:\d\d$/, end);
  }
  assert.ok(lines.slice(1).some((l) => l[csvHeads.indexOf('Operation')] === 'card read'), 'the read is exported under its room');
});

test('the Encoders view shows the card on each encoder and who it belongs to, as the event stream tells it', async (t) => {
  if (!service.info.emulator) return t.skip('no emulated encoder');
  await view('encoders');
  const row = page.locator('#encoders-table tbody tr', { hasText: service.encoderName });
  const card = row.locator('td.card-on');
  const heads = await page.locator('#encoders-table thead th').allTextContents();
  const owner = row.locator('td').nth(heads.indexOf('Belongs to') - 1);
  assert.equal(await owner.textContent(), 'FRONT1');
  // Changed by other programs (the API): the page hears it without a reload.
  if (room) {
    const key = await service.api('POST', '/v1/jobs?wait=20', {
      encoder: service.encoder, operation: 'room_key', params: { room, action: 'new', nights: 1 },
    });
    assert.equal(key.body?.state, 'done', JSON.stringify(key.body));
    await card.getByText(`a guest key for room ${room}`).waitFor();
  }
  assert.equal((await service.api('DELETE', `/v1/emulator/${service.encoder}/card`)).status, 200);
  await card.getByText('none', { exact: true }).waitFor();
  assert.equal((await service.api('POST', `/v1/emulator/${service.encoder}/card`, {})).status, 200);
  await card.getByText('a blank card', { exact: true }).waitFor();
  assert.equal(await page.locator('#encoders-table').getByText(/d12c \(|idle \(/).count(), 0);
});

test('a download with nothing in it says so, with no bar at "0 of 256"', async () => {
  await view('records');
  await page.getByRole('button', { name: 'Download the records' }).click();
  await page.locator('#records-status').getByText(/holds no opening records/).waitFor();
  assert.equal(await page.locator('#records-progress-box').isVisible(), false);
  assert.equal(await page.locator('#records-status').evaluate((s) => s.classList.contains('done')), false, 'not shown as a success');
  assert.equal(await page.locator('#records-table tbody tr').count(), 0);
});

test('each date field says its day in the page\'s words, a time with the hotel\'s offset', async () => {
  await view('journal');
  const since = hotelDay(-3);
  await page.locator('#journal-since').fill(since);
  const [y, m, d] = since.split('-').map(Number);
  const words = new Intl.DateTimeFormat('en-GB', { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' })
    .format(new Date(Date.UTC(y, m - 1, d)));
  assert.equal(await page.locator('#journal-since-said').textContent(), words);
  await page.locator('#journal-since').fill('');
  assert.equal(await page.locator('#journal-since-said').textContent(), '');

  await view('keys');
  await page.getByLabel('New key').check();
  await page.locator('input[name="stay"][value="until"]').check();
  const until = `${hotelDay(3)}T14:30`;
  await page.locator('#key-until').fill(until);
  const said = await page.locator('#key-until-said').textContent();
  const offset = offsetIn(HOTEL_ZONE, hotelInstant(until));
  assert.ok(said.endsWith(`14:30 ${offset}`), `${said}: the hotel's wall clock and offset`);
  assert.ok(said.includes(String(Number(until.slice(0, 4)))), `${said}: with its year`);
  assert.notEqual(offset, offsetIn(BROWSER_ZONE, hotelInstant(until)));
  await page.locator('input[name="stay"][value="nights"]').check();
});

test('every view: no axe violation of WCAG A or AA, and legible at 200 % zoom', async () => {
  await everyViewPasses(page, 'English', async (name) => {
    if (name === 'journal') {
      await page.locator('#journal-room').fill('');
      await page.getByRole('button', { name: 'Show' }).click();
      await page.locator('#journal-table tbody tr').first().waitFor();
    }
    if (name !== 'read') await screenshot(name);  // read: taken with the guest card on it
  });
});

test('a browser that asks for German gets the page in German, its times in the hotel\'s zone, and no axe violation', async () => {
  const german = await browser.context.newPage();
  german.setDefaultTimeout(STEP);
  await german.addInitScript(() => {
    Object.defineProperty(navigator, 'languages', { get: () => ['de-DE', 'de'] });
    Object.defineProperty(navigator, 'language', { get: () => 'de-DE' });
  });
  try {
    await german.goto(`${service.url}/#keys`);
    await german.getByRole('heading', { name: 'Schlüssel' }).waitFor();
    assert.equal(await german.locator('html').getAttribute('lang'), 'de');
    assert.equal(await german.title(), 'Schlüssel – Kelbra Empfang');
    const nav = await german.locator('#views-nav a').allTextContents();
    assert.deepEqual(nav, ['Schlüssel', 'Lesen', 'Journal', 'Öffnungen', 'Kartengeräte']);
    await german.locator('#connection').getByText('Mit dem Schlüsseldienst verbunden').waitFor();
    if (room) {
      await german.getByLabel('Zimmer').first().fill(room);
      await german.getByLabel('Neuer Schlüssel').check();
      await german.getByLabel('Nächte').fill('2');
      const until = stayWords(`${hotelDay(2)}T11:00`, 'de-DE');
      await german.locator('#key-preview').getByText(`bis ${until}.`).waitFor();
      assert.match(await german.locator('#key-preview').textContent(), /^Der Schlüssel ist gültig von /);
      await german.getByRole('button', { name: 'Karte schreiben' }).click();
      await german.locator('#key-status').getByText(`Neuer Schlüssel geschrieben und geprüft: Zimmer ${room}.`).waitFor();
      assert.equal(await german.locator('#key-result details summary').textContent(), 'Kartendetails');
      await german.evaluate(() => window.scrollTo(0, 0));
      await german.screenshot({ path: path.join(shots, 'keys-de.png') });
    }
    // No English word left in the page's own text (the service's messages aside).
    const words = await german.locator('body').evaluate((b) => b.innerText);
    for (const english of ['Sign out', 'Make the card', 'Encoder', 'Connected', 'Valid'])
      assert.ok(!words.includes(english), `"${english}" on the German page`);
    await everyViewPasses(german, 'Deutsch');
  } finally {
    await german.close();
  }
});

test('the keyboard alone reaches a view and reads a card', async () => {
  await page.goto(`${service.url}/#keys`);
  await page.locator('#view-keys').waitFor();
  await page.locator('body').focus();
  let reached = false;
  for (let i = 0; i < 30 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement?.textContent === 'Read');
  }
  assert.ok(reached, 'Tab reaches the Read view\'s link');
  await page.keyboard.press('Enter');
  await page.locator('#view-read').waitFor();
  reached = false;
  for (let i = 0; i < 30 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => document.activeElement?.id === 'read-go');
  }
  assert.ok(reached, 'Tab reaches "Read the card"');
  const focus = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(focus, 'none', 'the focused button shows it');
  await page.keyboard.press('Enter');
  await page.locator('#read-status').getByText(/ is a /).waitFor();
});

test('the policy holds in the browser: an injected inline script does not run', async () => {
  const ran = await page.evaluate(() => new Promise((resolve) => {
    window.inlineRan = false;
    document.addEventListener('securitypolicyviolation', () => resolve(window.inlineRan), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true';
    document.body.append(s);
    setTimeout(() => resolve(window.inlineRan), 2000);
  }));
  assert.equal(ran, false);
  const before = violations.length;
  assert.ok(before >= 1, 'the page reported the blocked script');
});

test('a state-changing request from a foreign Origin sees 403', async () => {
  const cookie = (await browser.context.cookies(service.url)).find((c) => c.name === 'kelbra_desk');
  const job = JSON.stringify({ encoder: service.encoder, operation: 'read_card', params: {} });
  const send = (origin) => fetch(`${service.url}/v1/jobs`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: `kelbra_desk=${cookie.value}`, Origin: origin },
    body: job,
  });
  assert.equal((await send('http://evil.example')).status, 403);
  assert.equal((await send(service.url.replace(/:\d+$/, ':1'))).status, 403);
  assert.ok((await send(service.url)).ok, 'the same request from the page\'s own origin is taken');

  // And from a real page of another site: a form posted at the service.
  const foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<form method="post" action="${service.url}/v1/jobs" enctype="text/plain"><input name='{"a":"' value='"}'><button>go</button></form>`);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.2', r));
  try {
    const other = await browser.context.newPage();
    await other.goto(`http://127.0.0.2:${foreign.address().port}/`);
    const answer = other.waitForResponse((r) => r.url().startsWith(`${service.url}/v1/jobs`));
    await other.getByRole('button', { name: 'go' }).click();
    assert.equal((await answer).status(), 403);
    await other.close();
  } finally {
    foreign.close();
  }
});

test('sign out ends the session: the page and the API refuse it, and a second tab hears it at once', async () => {
  const cookie = (await browser.context.cookies(service.url)).find((c) => c.name === 'kelbra_desk');
  await page.goto(`${service.url}/#keys`);
  // A second tab of the same session, idle on its event stream: it makes no
  // request, so only the service closing its stream can tell it.
  const tab = await browser.context.newPage();
  tab.setDefaultTimeout(STEP);
  await tab.goto(`${service.url}/#encoders`);
  await tab.locator('#connection').getByText('Connected to the key service').waitFor();
  // And a stream of its own, to see the close code and reason.
  await tab.evaluate(() => new Promise((opened) => {
    const probe = new WebSocket(`ws://${location.host}/v1/events`);
    window.probeClosed = new Promise((r) => probe.addEventListener('close', (e) => r({ code: e.code, reason: e.reason })));
    probe.addEventListener('open', opened);
  }));
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Signed out' }).waitFor();
  await tab.getByRole('heading', { name: 'Signed out' }).waitFor();
  assert.match(await tab.locator('#signed-out-why').textContent(), /signed out/i);
  // What a clerk does to sign in again, not a command to type.
  const how = await tab.locator('#view-signed-out').textContent();
  assert.match(how, /shortcut.*manager for a new sign-in link/);
  assert.doesNotMatch(how, /kelbra desk|run /i);
  const closed = await tab.evaluate(() => window.probeClosed);
  assert.equal(closed.code, 1008, `the stream was closed with ${closed.code} ${closed.reason}`);
  assert.match(closed.reason, /signed out/i);
  await tab.close();
  await screenshot('signed-out');
  await axe('signed out');
  const refused = await fetch(`${service.url}/v1/encoders`, { headers: { Cookie: `kelbra_desk=${cookie.value}` } });
  assert.equal(refused.status, 401);
  const job = await fetch(`${service.url}/v1/jobs`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: `kelbra_desk=${cookie.value}`, Origin: service.url },
    body: JSON.stringify({ encoder: service.encoder, operation: 'read_card', params: {} }),
  });
  assert.equal(job.status, 401);
  await page.reload();
  await page.getByRole('heading', { name: 'Signed out' }).waitFor();
  assert.equal(await page.locator('#views-nav').isVisible(), false);
  await page.goto(service.usedLink);
  await page.getByText('That sign-in link was used already or has expired.').waitFor();
});

test('a clerk is offered only what a clerk may do: no opening records, no emulator controls, no staff cards', async () => {
  await page.goto(service.linkAs('clerk-desk', 'clerk'));
  await page.locator('#clerk').getByText('Signed in as clerk-desk (clerk)').waitFor();
  const nav = page.locator('#views-nav');
  for (const name of ['Keys', 'Read', 'Journal', 'Encoders'])
    assert.equal(await nav.getByRole('link', { name }).isVisible(), true, `${name} is offered to a clerk`);
  assert.equal(await nav.getByRole('link', { name: 'Records' }).isVisible(), false, 'opening records are a manager\'s');
  await page.goto(`${service.url}/#records`);
  await page.locator('#view-keys').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#view-records').isVisible(), false, 'the records view does not open by its address');
  await view('encoders');
  await page.locator('#encoders-table td').first().waitFor();
  assert.equal(await page.getByRole('button', { name: /Place a card/ }).count(), 0, 'the emulator\'s controls are an engineer\'s');
  // The keys view makes room keys only; a staff card is refused by the service.
  const offered = await page.locator('#key-form input[name="action"]').evaluateAll((inputs) => inputs.map((i) => i.value));
  assert.deepEqual(offered, ['new', 'duplicate', 'extend', 'checkout']);
  assert.equal(await page.getByText(/master|emergency|staff/i).count(), 0);
  const refused = await page.evaluate(async (encoder) => {
    const r = await fetch('/v1/jobs', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin',
      body: JSON.stringify({ encoder, operation: 'issue', params: { card: { kind: 'emergency', site: 3413624, begin: '2030-01-01T00:00', end: '2030-01-02T00:00' } } }),
    });
    return { status: r.status, body: await r.json() };
  }, service.encoder);
  assert.equal(refused.status, 403);
  assert.equal(refused.body.error.message, 'this needs the manager role; token clerk-desk is a clerk');
});
