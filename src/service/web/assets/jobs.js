// A job from submission to its end, followed on the event stream.
import { get, post } from './api.js';
import { has, t } from './i18n.js';

const FINISHED = new Set(['done', 'error', 'cancelled', 'interrupted']);
export const isFinished = (job) => FINISHED.has(job?.state);

export class Jobs {
  constructor(events) {
    this.waiting = new Map();  // id -> { resolve, onChange }
    this.seen = new Map();     // id -> the latest snapshot an event carried
    this.early = new Map();    // id -> the snapshots that came before its submission was answered
    events.on('job', (event) => this.update(event.job ?? event));
    // After a reconnect a job may have ended unseen: ask once for each.
    events.on('open', () => {
      for (const id of this.waiting.keys()) get(`/v1/jobs/${id}`).then((j) => this.update(j.job ?? j), () => {});
    });
  }

  update(job) {
    if (!job || job.id === undefined) return;
    this.seen.set(job.id, job);
    if (this.seen.size > 200) this.seen.delete(this.seen.keys().next().value);
    const w = this.waiting.get(job.id);
    if (!w) {
      // Before its submission was answered: kept, so that the clerk still
      // sees every state it passed ("Place a card" among them).
      const early = this.early.get(job.id) ?? [];
      if (early.length < 8) this.early.set(job.id, [...early, job]);
      if (this.early.size > 50) this.early.delete(this.early.keys().next().value);
      return;
    }
    w.onChange?.(job);
    if (isFinished(job)) {
      this.waiting.delete(job.id);
      w.resolve(job);
    }
  }

  // Submits a job and resolves with its final snapshot; onChange sees every
  // state it passes through. Refusals (bad field, queue full) throw.
  async run(request, onChange) {
    const answer = await post('/v1/jobs', request);
    const job = answer.job ?? answer;
    onChange?.(job);
    if (isFinished(job)) return job;
    const done = new Promise((resolve) => this.waiting.set(job.id, { resolve, onChange }));
    // Events may have come before the answer did.
    const early = this.early.get(job.id) ?? [];
    this.early.delete(job.id);
    for (const snapshot of early) this.update(snapshot);
    return done;
  }
}

// The clerk's sentence for a job that did not end well: the catalogue's for a
// failure the desk names, else the service's own with what to do.
export function failureOf(job, encoderName) {
  if (job.state === 'cancelled') return t('failure.cancelled');
  if (job.state === 'interrupted') return t('failure.interrupted');
  const failure = job.result?.error?.failure;
  const words = { encoder: encoderName ?? job.encoder, room: job.params?.room ?? '' };
  if (failure && has(`failure.${failure}`)) return t(`failure.${failure}`, words);
  return clerkSentence(job.error?.message, words.encoder);
}

export function clerkSentence(message, encoder) {
  let s = (message ?? '').trim();
  if (!s) return t('failure.none');
  s = s[0].toUpperCase() + s.slice(1);
  if (!/[.!?]$/.test(s)) s += '.';
  if (/no card/i.test(s) && !/place/i.test(s)) s += ` ${t('failure.place', { encoder })}`;
  else if (/does not answer|not found|cannot open|no encoder/i.test(s) && !/check|plug/i.test(s))
    s += ` ${t('failure.plug', { encoder })}`;
  return s;
}
