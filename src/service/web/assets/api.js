// The key service as the page sees it: JSON over fetch (the session cookie
// goes along by itself) and one WebSocket for every change. Nothing polls.
import { t } from './i18n.js';

export class ServiceError extends Error {
  constructor(status, code, message, field, body) {
    super(message);
    this.status = status;
    this.code = code;
    this.field = field;
    this.body = body;
  }
}

const signedOutListeners = new Set();
const SESSION_ENDED = 1008;
export function onSignedOut(listener) { signedOutListeners.add(listener); }

export async function call(method, path, body) {
  const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ServiceError(0, 'unreachable', t('failure.unreachable'));
  }
  const text = await response.text();
  let data = null;
  if (text) {
    try { data = JSON.parse(text); } catch { data = null; }
  }
  if (!response.ok) {
    const error = data && data.error ? data.error : {};
    const message = error.message || `HTTP ${response.status}`;
    if (response.status === 401) signedOutListeners.forEach((l) => l(message));
    throw new ServiceError(response.status, error.code || String(response.status), message, error.field, data);
  }
  return data;
}

export const get = (path) => call('GET', path);
export const post = (path, body) => call('POST', path, body ?? {});
export const del = (path) => call('DELETE', path);

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? `?${s}` : '';
}

// The event stream: one socket, reopened after a loss with a growing pause.
// Listeners get every event by type; "open" fires after each (re)connect so
// views can fetch what they may have missed.
export class Events {
  constructor(onConnection) {
    this.listeners = new Map();
    this.onConnection = onConnection;
    this.pause = 1000;
    this.stopped = true;
  }

  on(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(listener);
    return () => this.listeners.get(type).delete(listener);
  }

  emit(type, event) {
    for (const l of this.listeners.get(type) ?? []) {
      try { l(event); } catch (e) { console.error(e); }
    }
  }

  start() {
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retry);
    if (this.socket) this.socket.close();
    this.onConnection('closed');
  }

  connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(`${scheme}//${location.host}/v1/events`);
    this.socket = socket;
    socket.addEventListener('open', () => {
      this.pause = 1000;
      this.onConnection('open');
      this.emit('open', {});
    });
    socket.addEventListener('message', (m) => {
      let event;
      try { event = JSON.parse(m.data); } catch { return; }
      if (event && typeof event.type === 'string') this.emit(event.type, event);
    });
    socket.addEventListener('close', (e) => {
      if (this.socket !== socket || this.stopped) return;
      // 1008: the service closed the stream because the session ended
      // (signed out elsewhere, expired, or its token revoked).
      if (e.code === SESSION_ENDED) {
        signedOutListeners.forEach((l) => l(e.reason || 'You are signed out.'));
        return;
      }
      this.onConnection('lost');
      this.retry = setTimeout(() => this.connect(), this.pause);
      this.pause = Math.min(this.pause * 2, 30000);
    });
  }
}
