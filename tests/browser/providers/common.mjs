// Shared pieces of the OpenID providers that the browser tests start from
// Debian packages: a state directory of their own, a loopback port that is
// retried when another process holds it, and waiting for the discovery
// document.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { candidatePort, spawnLogged as spawnWithOutput, stopChild } from '../support.mjs';

export { candidatePort, stopChild };

// A provider's process, with standard input from /dev/null.
export const spawnLogged = (command, args, env, what) => spawnWithOutput(command, args, env, what, { stdin: 'ignore' });

// The end of a long output, for error messages.
export const tail = (text, lines = 40) => text.split('\n').slice(-lines).join('\n');

// How long a provider may take from its start to its discovery document; a
// provider that is up answers within a second, a busy machine is allowed far more.
export const START_TIMEOUT = 60_000;

export function portTaken(port, output) {
  const err = new Error(`port ${port} was taken:\n${tail(output)}`);
  err.code = 'EADDRINUSE';
  return err;
}

export function stateDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `trellios-${name}-`));
}

const ended = (child) => child.exitCode !== null || child.signalCode !== null;

// Waits until url answers 200 with a discovery document naming issuer. Gives
// false when one of children ended first (a taken port, typically); throws on
// a time-out or when the answer names another issuer.
export async function discoveryServed(url, issuer, children) {
  const deadline = Date.now() + START_TIMEOUT;
  let last = 'no answer';
  while (Date.now() < deadline) {
    if (children.some(ended)) return false;
    try {
      const res = await fetch(url, { signal: AbortSignal.timeout(10_000) });
      if (res.status === 200) {
        const doc = await res.json();
        if (doc.issuer !== issuer) throw new Error(`discovery at ${url} names issuer ${doc.issuer}, not ${issuer}`);
        return true;
      }
      last = `status ${res.status}`;
    } catch (err) {
      if (err.message.startsWith('discovery at')) throw err;
      last = err.message;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no discovery document at ${url} within ${START_TIMEOUT} ms (${last})`);
}

// Runs command to its end with input on standard input; throws unless it succeeds.
export async function run(command, args, input, env = {}) {
  const child = spawn(command, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end(input ?? '');
  const code = await exited;
  if (code !== 0) throw new Error(`${command} ${args.join(' ')} ended with ${code}:\n${child.output}`);
  return child.output;
}
