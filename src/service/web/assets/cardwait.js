// A job of a view that waits for its card (the service's card_wait events):
// the clerk is asked once (the view's live region), the time left counts down
// beside it (not announced each second), and Cancel calls the job off while it
// is queued or waiting. One per view; the view tells it the job it runs.
import { del } from './api.js';
import { t } from './i18n.js';
import { say } from './ui.js';

export class CardWait {
  // status, countdown, cancel: the view's elements; failed(message): where a refused cancel is said.
  constructor(desk, { status, countdown, cancel, failed }) {
    Object.assign(this, { desk, status, countdown, cancel, failed });
    this.job = null;
    this.waiting = false;  // a card_wait of the job came and has not ended
    this.asking = null;    // the sentence the clerk was last asked
    desk.events.on('card_wait', (e) => this.heard(e));
    cancel.addEventListener('click', () => this.callOff());
  }

  // The job's latest snapshot: Cancel is offered while it is queued or waits.
  follow(job) {
    this.job = job;
    this.cancel.hidden = job.state !== 'pending' && !this.waiting;
  }

  // The job is over (or was never queued): nothing is waited for any more.
  done() {
    this.job = null;
    this.stopped();
  }

  stopped() {
    this.waiting = false;
    this.asking = null;
    this.countdown.hidden = true;
    this.countdown.textContent = '';
    this.cancel.hidden = true;
  }

  heard(e) {
    if (!this.job?.id || e.job !== this.job.id) return;
    if (e.ended) return this.stopped();
    this.waiting = true;
    const encoder = e.workstation ?? this.desk.encoderName(this.job.encoder);
    const ask = e.next ? 'wait.next' : 'wait.place';
    if (this.asking !== ask) {
      this.asking = ask;
      say(this.status, t(ask, { encoder }), 'waiting');
    }
    this.countdown.textContent = t('wait.left', { seconds: e.seconds_left });
    this.countdown.hidden = false;
    this.cancel.hidden = false;
  }

  async callOff() {
    if (!this.job?.id) return;
    try {
      await del(`/v1/jobs/${this.job.id}`);
    } catch (e) {
      this.failed(e.message);
    }
  }
}
