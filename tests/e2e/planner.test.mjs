// The compute planner: its arithmetic run in node against the console's own
// source file, then the page in a real browser (reactions of the form and
// the figures it shows).
//
// Expected figures are worked out by hand below. Notation: G = 2^30 bytes;
// 1e9 bytes = 0.931322575 G. Weights = totalB x 0.931322575 x bytes/param x
// overhead; KV = conc x ctx x kvBytes/G; base = max(floor, weights x rate);
// overhead = base + (weights + KV) x (factor - 1); usable = memory x (1 -
// reserve); cards = ceil(total / usable); supported = floor((capacity -
// (weights + base + weights x (factor - 1))) / (perSeq x factor)).
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, screenshot, signInWithForm, startDaemon, toggleTheme}
  from './harness.mjs';

const webSrc = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/src');

// The planner's module, outside the browser (web/package.json makes the
// sources ES modules; Vue comes from web/node_modules).
const {TarsenPlanner: P} = await import(pathToFileURL(path.join(webSrc, 'lib/planner.js')).href);
const base = {model: 'Qwen2.5-32B-Instruct', gpu: 'NVIDIA H100', framework: 'vllm',
  concurrency: 8, context_tokens: 32768, quantization: 'bf16', kv_dtype: 'fp16',
  reserve_ratio: 0.15, gpus_per_server: 8};
const one = (v) => Number(v).toFixed(1);

// [name, form changes, expected: w weights, kv, oh overhead, total (GB, one
// decimal), cards, cap capacity (one decimal), servers, conc supported]
const cases = [
  // 32 x 0.9313 x 2 = 59.60; KV 8 x 32768 x 262144 = 2^36 = 64 G; text
  // generation base max(1.5, 59.60 x 0.045 = 2.68); overhead 2.68 + 123.60 x
  // 0.04 = 7.63; total 131.23; usable 80 x 0.85 = 68 -> 2 cards, 136;
  // per seq 8 G; (136 - (59.60 + 2.68 + 2.38)) / 8.32 = 8.57 -> 8.
  ['initial form', {}, {w: '59.6', kv: '64.0', oh: '7.6', total: '131.2', cards: 2, cap: '136.0',
    servers: 1, conc: 8}],
  // 80 x 0.9313 x 1 x 1.1 = 81.96; KV int8 halves 24576 -> 12288: 16 x 262144
  // x 12288 = 48 G, + 16 x 887040 B = 0.013 G; MoE base 81.96 x 0.05 = 4.10;
  // overhead 4.10 + 129.97 x 0.03 = 8.00; total 137.97 -> 3 cards, 204; per
  // seq (262144 x 12288 + 887040) / G = 3.0008; (204 - (81.96 + 4.10 + 2.46))
  // / 3.0909 = 37.36 -> 37.
  ['hybrid model, SGLang, FP8, int8 KV', {model: 'qwen3-next-80b-a3b-instruct', framework: 'sglang',
    quantization: 'int8', kv_dtype: 'int8', concurrency: 16, context_tokens: 262144},
  {w: '82.0', kv: '48.0', oh: '8.0', total: '138.0', cards: 3, cap: '204.0', servers: 1, conc: 37}],
  // Empty and zero inputs: first model (DeepSeek-R1) and card (GB200, 192),
  // bf16, vLLM, context from the model (163840), concurrency 1, reserve 0, 8
  // per server. 671 x 0.9313 x 2 = 1249.83; KV 163840 x 70272 / G = 10.72;
  // base 62.49; overhead 62.49 + 1260.56 x 0.04 = 112.91; total 1373.47 ->
  // 8 cards, 1536; (1536 - (1249.83 + 62.49 + 49.99)) / 11.15 = 15.57 -> 15.
  ['empty and zero inputs', {model: '', gpu: '', framework: '', concurrency: 0, context_tokens: 0,
    quantization: '', kv_dtype: '', reserve_ratio: '', gpus_per_server: 0},
  {w: '1249.8', kv: '10.7', oh: '112.9', total: '1373.5', cards: 8, cap: '1536.0', servers: 1,
    conc: 15}],
  // Does not fit one server: 1000 x 0.9313 x 2 = 1862.65; KV 262144 x 70272
  // / G = 17.16; base 93.13; overhead 93.13 + 1879.80 x 0.04 = 168.32; total
  // 2048.13 / 68 = 30.1 -> 31 cards, 2108, 4 servers; (2108 - 2030.28) /
  // 17.84 = 4.36 -> 4.
  ['1T model on H100', {model: 'kimi-k2-thinking', concurrency: 1, context_tokens: 262144},
    {w: '1862.6', kv: '17.2', oh: '168.3', total: '2048.1', cards: 31, cap: '2108.0', servers: 4,
      conc: 4}],
  // Nine cards: 72 x 0.9313 x 2 = 134.11; KV 40 x 32768 x 327680 / G = 400;
  // base 6.03; overhead 6.03 + 534.11 x 0.04 = 27.40; total 561.51 / 68 =
  // 8.26 -> 9 cards, 612, 2 servers of 8; (612 - 145.51) / 10.4 = 44.86 -> 44.
  ['nine cards, eight per server', {model: 'Qwen2.5-72B-Instruct', concurrency: 40},
    {w: '134.1', kv: '400.0', oh: '27.4', total: '561.5', cards: 9, cap: '612.0', servers: 2,
      conc: 44}],
  ['nine cards, sixteen per server', {model: 'Qwen2.5-72B-Instruct', concurrency: 40,
    gpus_per_server: 16},
  {w: '134.1', kv: '400.0', oh: '27.4', total: '561.5', cards: 9, cap: '612.0', servers: 1,
    conc: 44}],
  // Reserve 0.5: usable 40 -> ceil(131.23 / 40) = 4 cards, 160;
  // (160 - 64.67) / 8.32 = 11.46 -> 11.
  ['reserve 0.5', {reserve_ratio: 0.5}, {w: '59.6', kv: '64.0', oh: '7.6', total: '131.2', cards: 4,
    cap: '160.0', servers: 1, conc: 11}],
  // Above 0.9 the reserve is held at 0.9: usable 8 -> 17 cards, 136, 3 servers.
  ['reserve above its bound', {reserve_ratio: 1.5}, {w: '59.6', kv: '64.0', oh: '7.6',
    total: '131.2', cards: 17, cap: '136.0', servers: 3, conc: 8}],
  // Below 0 it is 0: usable 80 -> 2 cards, 160; 11 sequences.
  ['negative reserve', {reserve_ratio: -0.2}, {w: '59.6', kv: '64.0', oh: '7.6', total: '131.2',
    cards: 2, cap: '160.0', servers: 1, conc: 11}],
  // The kind's floor wins over its rate: 32 x 0.9313 x 0.5 x 1.2 = 17.88;
  // 17.88 x 0.045 = 0.80 < 1.5; overhead 1.5 + 81.88 x 0.04 = 4.78; total
  // 86.66; usable 48 x 0.85 = 40.8 -> 3 cards, 122.4; (122.4 - (17.88 + 1.5 +
  // 0.72)) / 8.32 = 12.30 -> 12.
  ['INT4 on L40S, floor of the kind', {model: 'qwen3-32b', gpu: 'NVIDIA L40S', quantization: 'int4'},
    {w: '17.9', kv: '64.0', oh: '4.8', total: '86.7', cards: 3, cap: '122.4', servers: 1, conc: 12}],
];

test('planner arithmetic', async (t) => {
  for (const [name, changes, want] of cases) {
    await t.test(name, () => {
      const r = P.plannerResult(P.localPlannerCatalog, {...base, ...changes});
      assert.deepEqual({w: one(r.weights), kv: one(r.kvCache), oh: one(r.frameworkOverhead),
        total: one(r.total), cards: r.gpuCount, cap: one(r.capacity), servers: r.serverCount,
        conc: r.supportedConcurrency}, want);
    });
  }
});

test('int8 KV halves the per-token cache but not the linear-attention state', () => {
  const kv = (kvDtype) => P.plannerResult(P.localPlannerCatalog, {...base,
    model: 'qwen3.5-35b-a3b', concurrency: 1, context_tokens: 262144, kv_dtype: kvDtype}).kvCache;
  // 262144 x 20480 B = 5 G at fp16, 2.5 G at int8; the state is 739200 B.
  const state = 739200 / 2 ** 30;
  assert.ok(Math.abs(kv('fp16') - (5 + state)) < 1e-9, String(kv('fp16')));
  assert.ok(Math.abs(kv('int8') - (2.5 + state)) < 1e-9, String(kv('int8')));
});

test('model kinds and card widths', () => {
  const kinds = {
    'DeepSeek-R1': 'MoE', 'DeepSeek-R1-Distill-Llama-70B': 'Text generation',
    'DeepSeek-OCR': 'Vision-language', 'glm-4.5-air': 'MoE',
    'qwen2.5-vl-72b-instruct': 'Vision-language', 'qwen3-vl-235b-a22b-instruct': 'Vision-language',
    'qwen3-next-80b-a3b-instruct': 'MoE', 'qwen3.6-27b': 'Vision-language', 'qwq-32b': 'Text generation',
  };
  const cat = P.localPlannerCatalog;
  assert.equal(cat.models.length, 28);
  assert.equal(cat.gpus.length, 22);
  for (const [name, kind] of Object.entries(kinds)) {
    assert.equal(P.plannerModelKind(cat.models.find((m) => m.name === name)).kind, kind, name);
  }
  // The first matching test wins: a reranker is not taken for a VL model.
  assert.equal(P.plannerModelKind({type: 'vl', name: 'bge-reranker'}).kind, 'Reranker');
  assert.equal(P.plannerModelKind({type: 'dense', name: 'x-embedding'}).kind, 'Embedding');
  const card = (name) => cat.gpus.find((g) => g.name === name);
  assert.equal(P.plannerQuantSupported(card('Ascend 910B 64GB'), 'int4'), false);
  assert.equal(P.plannerQuantSupported(card('Ascend 910B 64GB'), 'int8'), true);
  assert.equal(P.plannerQuantSupported(card('Enflame S60'), 'int4'), true);
  assert.equal(P.plannerQuantSupported(card('Biren BR104'), 'int4'), false);
  const advised = P.plannerResult(cat, {...base, gpu: 'Ascend 910C', quantization: 'int4'});
  assert.equal(advised.quantSupported, false);
  assert.equal(P.plannerResult(cat, {...base, gpu: 'Ascend 910C'}).quantSupported, true);
});

let daemon;
let browser;
const password = 'first-admin-pass';
before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

async function pick(page, selectClass, optionText) {
  await page.click(`.${selectClass} .el-select__wrapper`);
  const option = await page.locator('.el-select-dropdown__item:visible', {hasText: optionText}).first().elementHandle();
  await option.click();
  // The list closes once it has taken the choice.
  await option.waitForElementState('hidden');
}
const breakdown = (page, item) =>
  page.textContent(`.planner-breakdown [data-item="${item}"] span:last-child`);

test('the planner page follows its form', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  const apiCalls = [];
  page.on('request', (req) => {
    if (req.url().includes('/api/planner') || req.url().includes('/api/model-templates')) {
      apiCalls.push(req.url());
    }
  });
  await signInWithForm(page, daemon, '/planner', 'admin', password);
  await page.waitForSelector('[data-component="planner-result-card"]');

  // The initial form.
  assert.equal(await page.textContent('.planner-result-card__gpus'), '2');
  assert.equal(await breakdown(page, 'weights'), '59.6 GB');
  assert.equal(await breakdown(page, 'kv-cache'), '64.0 GB');
  assert.equal(await breakdown(page, 'framework-overhead'), '7.6 GB');
  assert.equal(await breakdown(page, 'effective-capacity'), '136.0 GB');
  assert.equal(await breakdown(page, 'serving-shape'), '1 × 8 GPU');
  assert.equal(await page.textContent('.planner-result-card__budget-text'), '131.2 GB / 136.0 GB');
  const strip = await page.$$eval('.planner-result-card__metrics .metrics-strip__cell',
      (cells) => cells.map((c) => [...c.children].map((e) => e.textContent.trim())));
  assert.deepEqual(strip, [['8-GPU servers', '1', '8 GPU'], ['Total VRAM', '131.2 GB', 'VRAM used'],
    ['Supported concurrency', '8', 'Concurrency'], ['Reserve ratio', '15%', 'Capacity']]);
  assert.equal(await page.$('.planner-breakdown [data-item="advice"]'), null);
  await screenshot(page, 'planner-light');

  // INT4 on a card without 4-bit support moves to FP8; a later model keeps it.
  await pick(page, 'planner-form__precision', 'INT4 / AWQ / W4');
  await pick(page, 'planner-form__gpu', 'Ascend 910B 64GB');
  assert.equal(await page.textContent('.planner-result-card__tag'), 'FP8 / W8A8 / INT8');
  await page.click('.planner-form__precision .el-select__wrapper');
  const int4 = page.locator('.el-select-dropdown__item:visible', {hasText: 'INT4 / AWQ / W4'});
  assert.match(await int4.getAttribute('class'), /is-disabled/);
  await page.keyboard.press('Escape');
  await pick(page, 'planner-form__model', 'DeepSeek-R1 · 671B');
  assert.equal(await page.textContent('.planner-result-card__tag'), 'FP8 / W8A8 / INT8');
  // The model's context comes with it.
  assert.equal(await page.inputValue('.planner-form__context input'), '163840');
  assert.match(await page.textContent('.planner-result-card__sub'),
      /^MoE \+ MLA · 163840 tokens · Ascend 910B 64GB$/);

  await toggleTheme(page);
  await screenshot(page, 'planner-dark');

  // At 900 px and below the result card moves under the form.
  const side = async () => {
    const form = await page.locator('.planner-form').boundingBox();
    const card = await page.locator('[data-component="planner-result-card"]').boundingBox();
    return card.y >= form.y + form.height - 1;
  };
  assert.equal(await side(), false);
  await page.setViewportSize({width: 800, height: 900});
  await page.waitForFunction(() => matchMedia('(max-width: 900px)').matches);
  assert.equal(await side(), true);
  await screenshot(page, 'planner-narrow-dark');
  assert.deepEqual(apiCalls, []);
  expectClean(assert, problems);
  await context.close();
});
