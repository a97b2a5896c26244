// A real registry for the browser tests: Debian's docker-registry with its
// own config and storage under `work`, laid out by registry_rig.sh; the TLS
// one asks for Basic auth (kSourceUser, kSourcePassword) and is seeded with
// two images.
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {canConnect, freePort} from './harness.mjs';

const registryRig = fileURLToPath(new URL('../integration/registry_rig.sh', import.meta.url));
const run = (cmd, args) => execFileSync(cmd, args, {encoding: 'utf8'});

export const kSourceUser = 'robot';
export const kSourcePassword = 'robot-pass';

export async function startRegistry(work, name, tls) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, {recursive: true});
  const port = await freePort();
  run('bash', [registryRig, 'config', dir, String(port), ...(tls ? ['tls'] : [])]);
  run('bash', [registryRig, 'layout', dir]);
  const child = spawn('docker-registry', ['serve', path.join(dir, 'config.yml')], {stdio: 'ignore'});
  const deadline = Date.now() + 60000;
  while (!(await canConnect(port))) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error(`registry ${name} did not start`);
    await new Promise((r) => setTimeout(r, 50));
  }
  if (tls) run('bash', [registryRig, 'push', dir, String(port), 'tls', 'private/base:1.0', 'team/app:2.0']);
  return {port, stop: () => child.kill('SIGKILL')};
}
