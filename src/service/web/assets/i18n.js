// Every word the page shows, from the catalogue of one language
// (i18n/<tag>.js), and every time in the hotel's zone with its offset,
// formatted for that language. The browser's own zone is never used.
let catalogue = { texts: {} };
let locale = 'en-GB';
let zone = 'UTC';
let plurals = new Intl.PluralRules('en');

// The desk's setting, else the browser's languages, else English; among the
// catalogues the service has.
export async function choose(setting, available) {
  const have = new Set(available?.length ? available : ['en']);
  const wanted = [setting, ...(navigator.languages ?? [navigator.language])].filter(Boolean);
  let tag = 'en';
  let browserTag = null;
  for (const w of wanted) {
    const primary = w.toLowerCase().split('-')[0];
    if (have.has(w)) { tag = w; browserTag = w; break; }
    if (have.has(primary)) { tag = primary; browserTag = w.includes('-') ? w : null; break; }
  }
  catalogue = (await import(`./i18n/${tag}.js`)).default;
  // Dates as the clerk's own variant of the language writes them (en-US, de-AT), else the catalogue's.
  locale = browserTag && Intl.DateTimeFormat.supportedLocalesOf([browserTag]).length ? browserTag : catalogue.locale;
  plurals = new Intl.PluralRules(locale);
  document.documentElement.lang = catalogue.lang;
  return catalogue.lang;
}

export const language = () => catalogue.lang;
export function setZone(timeZone) {
  try {
    new Intl.DateTimeFormat('en', { timeZone });
    zone = timeZone;
  } catch {
    zone = 'UTC';
  }
}
export const hotelZone = () => zone;

// t('keys.done', { room: '0305' }); a {one, other} entry by params.n.
export function t(key, params = {}) {
  let text = catalogue.texts[key];
  if (text === undefined) return key;
  if (typeof text === 'object') text = text[plurals.select(params.n ?? 0)] ?? text.other;
  return text.replace(/\{(\w+)\}/g, (m, name) => (params[name] ?? m));
}
export const has = (key) => key in catalogue.texts;

// The page's fixed words: data-t (text), data-t-label (aria-label),
// data-t-placeholder.
export function translate(root = document) {
  for (const node of root.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
  for (const node of root.querySelectorAll('[data-t-label]')) node.setAttribute('aria-label', t(node.dataset.tLabel));
  for (const node of root.querySelectorAll('[data-t-title]')) node.setAttribute('title', t(node.dataset.tTitle));
}

const parts = (date, timeZone) => Object.fromEntries(new Intl.DateTimeFormat('en-US', {
  timeZone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
}).formatToParts(date).map((p) => [p.type, Number(p.value)]));

// How far the zone's clock is ahead of UTC at an instant, in ms.
function offsetAt(date, timeZone) {
  const p = parts(date, timeZone);
  return Date.UTC(p.year, p.month - 1, p.day, p.hour % 24, p.minute, p.second) - Math.floor(date.getTime() / 1000) * 1000;
}

// A card's time ("2027-01-03T12:00") is the hotel's wall clock: the instant it names.
export function wallClock(text, timeZone = zone) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text ?? '');
  if (!m) return null;
  const guess = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
  const first = offsetAt(new Date(guess), timeZone);
  const second = offsetAt(new Date(guess - first), timeZone);
  return new Date(guess - second);
}

// A time as the service gives it: an instant ("…Z") or a card's wall-clock time.
function instant(text) {
  if (!text) return null;
  if (text instanceof Date) return text;
  const d = /[zZ]$|[+-]\d{2}:\d{2}$/.test(text) ? new Date(text) : wallClock(text);
  return d && !Number.isNaN(d.getTime()) ? d : null;
}

const formats = {
  // "Sun 3 Jan, 12:00 GMT+1": the validity, as the clerk tells the guest.
  stay: { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' },
  // "Sun 3 Jan 2027, 12:00 GMT+1": a time the clerk chose.
  dated: { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit' },
  // "03/01/2027, 12:00 GMT+1": the journal's times.
  full: { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' },
  seconds: { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' },
};

export function when(text, style = 'full') {
  const d = instant(text);
  if (!d) return text ? String(text) : '';
  return new Intl.DateTimeFormat(locale, { ...formats[style], timeZone: zone, timeZoneName: 'shortOffset' }).format(d);
}

// A calendar day ("2027-01-03") in the page's words: "Sun 3 Jan 2027". A day
// of the hotel's calendar, so no zone moves it.
export function day(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? '');
  if (!m) return text ? String(text) : '';
  return new Intl.DateTimeFormat(locale, { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' })
    .format(new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]))));
}

// ISO 8601 with the hotel's offset, for files: "2027-01-01T16:32:52+01:00".
export function isoInHotel(text, withSeconds = true) {
  const d = instant(text);
  if (!d) return text ? String(text) : '';
  const p = parts(d, zone);
  const pad = (n) => String(n).padStart(2, '0');
  const off = Math.round(offsetAt(d, zone) / 60000);
  const sign = off < 0 ? '-' : '+';
  const offset = `${sign}${pad(Math.floor(Math.abs(off) / 60))}:${pad(Math.abs(off) % 60)}`;
  return `${p.year}-${pad(p.month)}-${pad(p.day)}T${pad(p.hour % 24)}:${pad(p.minute)}${withSeconds ? `:${pad(p.second)}` : ''}${offset}`;
}

// The hotel's date today and its wall clock now ("2027-01-01T18:05"), for the date fields.
export function hotelNow() {
  const p = parts(new Date(), zone);
  const pad = (n) => String(n).padStart(2, '0');
  return `${p.year}-${pad(p.month)}-${pad(p.day)}T${pad(p.hour % 24)}:${pad(p.minute)}`;
}
