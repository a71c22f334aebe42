// kelbra serve for the browser suite: its own state folder and desk journal,
// a small hotel (site code, rooms), emulated encoders in a fresh folder, a
// token, a free loopback port. Stopped by its process id.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');

// Long enough for a clerk's card swap on a loaded machine, short enough for the no-card tests.
export const CARD_WAIT_SECONDS = 6;

export function kelbraTool() {
  const tool = process.env.KELBRA_TOOL ?? path.join(root, 'build/native/tools/kelbra/kelbra');
  if (!fs.existsSync(tool)) throw new Error(`${tool} is missing; build the native preset first`);
  return tool;
}

// The hotel's zone, [hotel] time_zone: the service's machine is in Tokyo and
// the browser in Los Angeles (browser.mjs), so every time the page shows must
// come from the hotel's zone, neither the machine's nor the browser's.
export const HOTEL_ZONE = 'Europe/Berlin';
const MACHINE_ZONE = 'Asia/Tokyo';

export async function startService() {
  const tool = kelbraTool();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelbra-desk-service-'));
  const state = path.join(dir, 'state');
  const emulator = path.join(dir, 'emulator');
  fs.mkdirSync(state);
  fs.mkdirSync(emulator);
  const config = path.join(dir, 'kelbra.toml');
  // This desk is FRONT1, whose encoder is the D12C: the page starts on it,
  // though the API lists the D12 first.
  fs.writeFileSync(config, [
    '[hotel]', 'site = 3413624', 'check_out = "11:00"', `time_zone = "${HOTEL_ZONE}"`,
    // A key finds no card: it waits this long for one, counted down on the page.
    '[desk]', 'workstation = "FRONT1"', `card_wait_seconds = ${CARD_WAIT_SECONDS}`,
    '[workstations]', 'FRONT1 = "d12c"',
    '[journal]', `path = '${path.join(dir, 'desk.sqlite')}'`, '',
  ].join('\n'));
  const env = {
    ...process.env, KELBRA_EMULATOR_DIR: emulator, KELBRA_STATE_DIR: state, TZ: MACHINE_ZONE,
    XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data'),
  };
  delete env.KELBRA_CONFIG;
  const run = (...args) => execFileSync(tool, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  run('emulator', 'reset');
  // A card read with the tool before the service runs: the journal is one
  // record, so the page lists it beside the service's jobs.
  run('--config', config, '--encoder', 'd12c', '--no-wait', 'read');
  // The desk's own tests sign in as admin, who is offered every view; linkAs()
  // signs in with a token of another role.
  const clerk = 'front-desk';
  const token = run('token', 'add', clerk, '--role', 'admin', '--state-dir', state).trim();

  const child = spawn(tool, ['serve', '--config', config, '--state-dir', state, '--port', '0', '--emulator'], {
    env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kelbra serve did not start in 20 s:\n${log}`)), 20000);
    child.stderr.on('data', (d) => {
      log += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`kelbra serve ended (${code}):\n${log}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  const api = async (method, route, body) => {
    const r = await fetch(`${url}${route}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
  const info = (await api('GET', '/v1/service')).body;
  if (info.desk) {
    const rooms = 'room,lock,building,floor\n0101,0101-0101,Main,1\n0102,0101-0102,Main,1\n0305,0102-0305,Main,3\n';
    const imported = await api('PUT', '/v1/rooms', { csv: rooms });
    if (imported.status !== 200) throw new Error(`rooms not imported: ${JSON.stringify(imported.body)}`);
  }

  return {
    url,
    clerk,
    encoder: 'd12c',
    encoderName: 'FRONT1 — D12C',
    info,
    log: () => log,
    // `kelbra desk` as a clerk runs it, printing the link instead of opening a browser.
    link: () => execFileSync(tool, ['desk', '--port', String(port), '--print'], {
      env: { ...env, KELBRA_TOKEN: token }, encoding: 'utf8',
    }).trim(),
    // The same for a new token of a role, made as `kelbra token add NAME --role ROLE` does.
    linkAs: (name, role) => {
      const own = run('token', 'add', name, '--role', role, '--state-dir', state).trim();
      return execFileSync(tool, ['desk', '--port', String(port), '--print'], {
        env: { ...env, KELBRA_TOKEN: own }, encoding: 'utf8',
      }).trim();
    },
    // The API as an integrator calls it, with the bearer token.
    api,
    queueRecords: (count) => run('--encoder', 'd12c', 'emulator', 'add-record', '--count', String(count)),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await ended;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
