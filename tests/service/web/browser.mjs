// Debian's chromium, driven by playwright-core: never a browser download.
// One browser (one fresh profile) serves the whole suite.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch { /* not here */ }
    }
  }
  throw new Error('chromium is not on PATH; scripts/lib.sh installs Debian\'s chromium package');
}

// Far from the hotel's zone (service.mjs): a time shown in the browser's zone is wrong.
export const BROWSER_ZONE = 'America/Los_Angeles';

const FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// The persistent context is what gives chromium our own fresh --user-data-dir.
export async function launch() {
  const executablePath = findChromium();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelbra-desk-profile-'));
  const root = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: FLAGS,
    chromiumSandbox: !root,  // playwright adds --no-sandbox only when this is false
    viewport: { width: 1366, height: 768 },
    acceptDownloads: true,
    locale: 'en-GB',
    timezoneId: BROWSER_ZONE,
  });
  const version = execFileSync(executablePath, ['--version'], { encoding: 'utf8' }).trim();
  return {
    context,
    version,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
