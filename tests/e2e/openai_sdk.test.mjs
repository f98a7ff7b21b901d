// The official OpenAI SDK, unmodified, against a real zelto serving generated models.
//
// Needs ZELTO_TEST_BIN_DIR (zelto, gguf-gen and libllama), ZELTO_TEST_GGUF_GEN and
// ZELTO_TEST_VOCAB_DIR; CTest sets them (tests/e2e/CMakeLists.txt).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import OpenAI from 'openai';

const binDir = process.env.ZELTO_TEST_BIN_DIR;
const generator = process.env.ZELTO_TEST_GGUF_GEN;
const vocab = join(process.env.ZELTO_TEST_VOCAB_DIR ?? '', 'ggml-vocab-qwen2.gguf');
const scriptReply = 'The quick brown fox jumps over lazy dogs.';

let workDir;
let server;
let client;
let baseURL;
let thinkModel;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function generate(variant) {
  const out = join(workDir, `${variant}.gguf`);
  execFileSync(generator, ['--variant', variant, '--vocab', vocab, '--out', out], { stdio: 'ignore' });
  return out;
}

async function waitUntil(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not up yet
    }
    if (server.exitCode !== null) throw new Error(`zelto exited (${server.exitCode}) while waiting for ${what}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  assert.ok(binDir && generator, 'run through CTest: ZELTO_TEST_BIN_DIR and ZELTO_TEST_GGUF_GEN are needed');
  workDir = mkdtempSync(join(tmpdir(), 'zelto-e2e-'));
  const scriptModel = generate('script');
  thinkModel = generate('think');
  const port = await freePort();
  baseURL = `http://127.0.0.1:${port}`;
  server = spawn(join(binDir, 'zelto'), [], {
    cwd: workDir,
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      PATH: process.env.PATH,
      HOME: workDir,
      ZELTO_LISTEN_ADDR: `127.0.0.1:${port}`,
      ZELTO_MODEL_PATH: scriptModel,
      ZELTO_NO_BROWSER: '1',
      ZELTO_PC_SCAN: '0',
      ZELTO_CHECK_UPDATES: '0',
      ZELTO_MEASURE_SPEED: '0',
      ZELTO_AUTO: '0',
    },
  });
  server.stderr.resume();
  await waitUntil('the model to load', async () => {
    const status = await (await fetch(`${baseURL}/engine/status`)).json();
    return status.model_loaded === true && !status.loading?.active;
  });
  client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: 'unused', maxRetries: 0 });
});

after(async () => {
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (workDir) {
    const log = join(workDir, 'logs', 'zelto.log');
    if (process.exitCode && existsSync(log)) process.stderr.write(readFileSync(log));
    rmSync(workDir, { recursive: true, force: true });
  }
});

test('whole reply', async () => {
  const reply = await client.chat.completions.create({
    model: 'local',
    messages: [{ role: 'user', content: 'Say the sentence.' }],
  });
  assert.match(reply.id, /^chatcmpl-\d+$/);
  assert.equal(reply.object, 'chat.completion');
  assert.equal(reply.model, 'local');
  assert.equal(reply.choices.length, 1);
  assert.equal(reply.choices[0].message.role, 'assistant');
  assert.equal(reply.choices[0].message.content, scriptReply);
  assert.equal(reply.choices[0].finish_reason, 'stop');
  assert.ok(reply.usage.prompt_tokens > 0);
  assert.ok(reply.usage.completion_tokens > 0);
  assert.equal(reply.usage.total_tokens, reply.usage.prompt_tokens + reply.usage.completion_tokens);
});

test('streamed reply assembled from deltas', async () => {
  const stream = await client.chat.completions.create({
    model: 'local',
    stream: true,
    messages: [{ role: 'user', content: 'Say the sentence.' }],
  });
  let text = '';
  const reasons = [];
  let chunks = 0;
  let id;
  for await (const chunk of stream) {
    chunks++;
    id ??= chunk.id;
    assert.equal(chunk.id, id);
    assert.equal(chunk.object, 'chat.completion.chunk');
    text += chunk.choices[0].delta.content ?? '';
    reasons.push(chunk.choices[0].finish_reason);
  }
  assert.equal(text, scriptReply);
  assert.ok(chunks > 2, `${chunks} chunks`);
  assert.equal(reasons.at(-1), 'stop');
  assert.ok(reasons.slice(0, -1).every((r) => r === null));
});

test('a request naming another GGUF file swaps to it, reasoning apart', async () => {
  const reply = await client.chat.completions.create({
    model: thinkModel,
    messages: [{ role: 'user', content: 'Answer briefly.' }],
  });
  assert.equal(reply.model, thinkModel);
  assert.equal(reply.choices[0].message.content, 'OK');
  assert.equal(reply.choices[0].message.reasoning_content, 'The user wants a short answer.');
});
