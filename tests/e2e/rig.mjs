// The real-SSH rig (tests/support/ssh_rig.sh) for the browser tests: sshd
// hosts on 127.0.0.2, 127.0.0.3, ... in a directory and on a port of the
// calling file's own, apart from the slots the C++ rig tests take, and the
// management host's installer tree that the daemon under test is pointed at.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const rigScript = fileURLToPath(new URL('../support/ssh_rig.sh', import.meta.url));

export const hostAddress = (n) => `127.0.0.${n + 1}`;

// Starts `hosts` hosts in `dir` on `port`; `privatePaths` are kept per host
// beside /etc, /opt and the others the script always keeps.
export function startRig({dir, port, hosts, privatePaths = []}) {
  const run = (...args) => execFileSync('bash', [rigScript, ...args], {encoding: 'utf8', timeout: 120000});
  const stop = () => {
    try {
      run('stop', dir);
    } catch {
      // Nothing left to stop.
    }
    fs.rmSync(dir, {recursive: true, force: true});
  };
  stop();
  run('start', dir, String(hosts), String(port), ...privatePaths);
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
