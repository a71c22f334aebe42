// A job from submission to its end, followed on the event stream.
import { get, post } from './api.js';

const FINISHED = new Set(['done', 'error', 'cancelled', 'interrupted']);
export const isFinished = (job) => FINISHED.has(job?.state);

export class Jobs {
  constructor(events) {
    this.waiting = new Map();  // id -> { resolve, onChange }
    this.seen = new Map();     // id -> the latest snapshot an event carried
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
    if (!w) return;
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
    // An event may have come before the answer did.
    const early = this.seen.get(job.id);
    if (early) this.update(early);
    return done;
  }
}

// The clerk's sentence for a job that did not end well.
export function failureOf(job) {
  if (job.state === 'cancelled') return 'The job was cancelled; nothing was written.';
  if (job.state === 'interrupted') return 'The service stopped while this job ran. Read the card to see what it holds.';
  return clerkSentence(job.error?.message, job.encoder);
}

// The service's reason as a sentence, with what to do where the reason
// alone does not say it.
export function clerkSentence(message, encoder) {
  let s = (message ?? '').trim();
  if (!s) return 'The job failed and the encoder gave no reason. Try again; if it fails again, check the encoder\'s cable.';
  s = s[0].toUpperCase() + s.slice(1);
  if (!/[.!?]$/.test(s)) s += '.';
  const where = encoder ? `the encoder ${encoder}` : 'the encoder';
  if (/no card/i.test(s) && !/place/i.test(s)) s += ` Place a card on ${where} and try again.`;
  else if (/does not answer|not found|cannot open|no encoder/i.test(s) && !/check|plug/i.test(s))
    s += ` Check that ${where} is plugged in, then try again.`;
  return s;
}
