// The real-SSH rig (tests/support/ssh_rig.sh) for the browser tests: sshd
// hosts on 127.0.0.2, 127.0.0.3, ... in one of the slots the C++ rig tests
// take (tests/support/ssh_rig.cpp: the same lock files, directories and
// ports), held for the whole file, so that two suites on one machine never
// share a directory or a port; and the management host's installer tree that
// the daemon under test is pointed at.
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const rigScript = fileURLToPath(new URL('../support/ssh_rig.sh', import.meta.url));
const kRigBase = '/run/tarsen-ssh-rig';
const kRigBasePort = 22022;
const kRigSlots = 8;

export const hostAddress = (n) => `127.0.0.${n + 1}`;

// Holds one slot's lock through a flock child: a free slot if there is one,
// else the wait for one.
async function lockSlot() {
  fs.mkdirSync(kRigBase, {recursive: true});
  const hold = (slot, wait) => new Promise((resolve) => {
    const file = path.join(kRigBase, `slot-${slot}.lock`);
    // A group of its own, so that the lock's holder (the shell flock starts)
    // goes with it.
    const child = spawn('flock', [...(wait ? [] : ['-n']), file, '-c', 'echo held; exec sleep 100000'],
        {stdio: ['ignore', 'pipe', 'ignore'], detached: true});
    child.stdout.on('data', (d) => { if (String(d).includes('held')) resolve(child); });
    child.on('exit', () => resolve(null));
  });
  for (let slot = 0; slot < kRigSlots; slot++) {
    const child = await hold(slot, false);
    if (child) return {slot, child};
  }
  const slot = process.pid % kRigSlots;
  const child = await hold(slot, true);
  if (!child) throw new Error(`could not lock ssh rig slot ${slot}`);
  return {slot, child};
}

// Starts `hosts` hosts in a locked slot; `privatePaths` are kept per host
// beside /etc, /opt and the others the script always keeps. stop() stops
// them and lets the slot go.
export async function startRig({hosts, privatePaths = []}) {
  const {slot, child} = await lockSlot();
  const dir = path.join(kRigBase, `slot-${slot}`);
  const port = kRigBasePort + slot;
  const run = (...args) => execFileSync('bash', [rigScript, ...args], {encoding: 'utf8', timeout: 120000});
  const clear = () => {
    try {
      run('stop', dir);
    } catch {
      // Nothing left to stop.
    }
    fs.rmSync(dir, {recursive: true, force: true});
  };
  const stop = () => {
    clear();
    child.stdout.destroy();
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // Already gone.
    }
  };
  // Whatever a crashed holder of the slot left behind.
  clear();
  try {
    run('start', dir, String(hosts), String(port), ...privatePaths);
  } catch (e) {
    stop();
    throw e;
  }
  const env = {};
  for (const line of fs.readFileSync(path.join(dir, 'rig.env'), 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return {
    dir,
    port,
    env,
    // Runs `script` with sh as root among host n's files.
    exec: (n, script) => run('exec', dir, String(n), '--', 'sh', '-c', script),
    // A stand-in program at `file` on host n that records its calls and exits `status`.
    standIn: (n, file, status = 0) => run('standin', dir, String(n), file, String(status)),
    // The argument vectors host n's stand-ins were called with, oldest first.
    calls(n) {
      const callDir = path.join(dir, `hosts/${n}/calls`);
      return fs.readdirSync(callDir).filter((f) => f.endsWith('.args')).sort()
          .map((f) => fs.readFileSync(path.join(callDir, f), 'utf8').split('\0').filter((a) => a));
    },
    // The daemon's wrapper: it runs as the management host with the rig's ~/.ssh.
    clientWrapper: ['bash', rigScript, 'client', dir, '--'],
    stop,
  };
}

// The management host's installer: the tool directory (a tool that does
// nothing) and the offline package; remove the returned directory at the end.
export function managementInstaller() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-e2e-installer-'));
  fs.mkdirSync(path.join(dir, 'fellwick/bin'), {recursive: true});
  fs.writeFileSync(path.join(dir, 'fellwick/brandle'), '#!/bin/sh\n', {mode: 0o755});
  fs.writeFileSync(path.join(dir, 'fellwick/tallfix'), 'true\n');
  return {dir, fellwickDir: path.join(dir, 'fellwick')};
}

// What an operator copies onto an offline maintenance node by hand: the
// package and its init script, in `installerDir` on host n.
export function placeOfflinePackage(rig, n, installerDir) {
  const arch = execFileSync('uname', ['-m'], {encoding: 'utf8'}).trim().replace('aarch64', 'arm64');
  rig.exec(n, `mkdir -p ${installerDir} && cd ${installerDir} && ` +
      `printf package > kube-resources-${arch}.tar.gz && printf 'true\\n' > init-package`);
}
