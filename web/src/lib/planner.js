// The compute planner: a catalog of reference models and accelerator cards
// built into the console, and the estimate of memory, cards, servers and
// concurrent sequences for one choice. Everything here runs in the browser;
// no daemon route is involved. TarsenPlanner holds no state, so the file also
// loads outside the browser, beside the domains, for checking the arithmetic.
import * as Vue from 'vue';

import {TarsenDomains} from './domains.js';

const TarsenPlanner = (() => {
  const kBytesPerGiB = 1024 * 1024 * 1024;
  // Limits on the operator's inputs; the form's widgets keep narrower ranges.
  const kMaxReserveRatio = 0.9;
  const kMinUsablePerCardGB = 0.1;
  const kDefaultGpusPerServer = 8;

  // Cards: memory in GB; `quantization` lists the weight widths a card lacks
  // (a width not named counts as supported).
  const noInt4 = {'4': false, '8': true, '16': true};
  const allWidths = {'4': true, '8': true, '16': true};
  const gpu = (name, memoryGB, quantization = allWidths) =>
    ({name, memory_gb: memoryGB, quantization});
  const gpus = [
    gpu('NVIDIA GB200', 192),
    gpu('NVIDIA B200', 180),
    gpu('NVIDIA H200', 141),
    gpu('NVIDIA H20', 96),
    gpu('NVIDIA H100', 80),
    gpu('NVIDIA A100', 80),
    gpu('NVIDIA L40S', 48),
    gpu('NVIDIA L40', 48),
    gpu('NVIDIA L4', 24),
    gpu('NVIDIA A30', 24),
    gpu('NVIDIA T4', 16),
    gpu('NVIDIA RTX 6000 Ada', 48),
    gpu('NVIDIA RTX A6000', 48),
    gpu('GeForce RTX 5090', 32),
    gpu('GeForce RTX 4090', 24),
    gpu('Ascend 910C', 128, noInt4),
    gpu('Ascend 910B 64GB', 64, noInt4),
    gpu('Ascend 910B 32GB', 32, noInt4),
    gpu('Enflame T20', 64, noInt4),
    gpu('Enflame S60', 48),
    gpu('Biren BR100', 64, noInt4),
    gpu('Biren BR104', 32, noInt4),
  ];

  // Models: `totalB` billions of parameters; `kvBytesPerToken` is one token's
  // KV cache over all layers at the model's own KV width (`kv.dtypeBytes`);
  // `linearStateBytesPerSequence` is the fixed recurrent state that models
  // with linear attention keep per sequence.
  const model = (name, paramCount, architecture, type, series, totalB, context, kvBytesPerToken,
      linearStateBytesPerSequence = 0) => ({
    name, paramCount, architecture, type, series, totalB, context, kvBytesPerToken,
    linearStateBytesPerSequence, kv: {dtypeBytes: 2},
  });
  const mla = 'MoE + MLA';
  const denseGQA = 'Dense + GQA';
  const moeGQA = 'MoE + GQA';
  const hybrid = 'MoE + Hybrid Attention (GQA + Linear Attention)';
  const models = [
    model('DeepSeek-R1', '671B', mla, 'moe', 'DeepSeek-R1', 671, 163840, 70272),
    model('DeepSeek-R1-0528', '671B', mla, 'moe', 'DeepSeek-R1', 671, 163840, 70272),
    model('DeepSeek-R1-Distill-Llama-70B', '70B', denseGQA, 'dense', 'DeepSeek-R1-Distill', 70,
      131072, 327680),
    model('DeepSeek-R1-Distill-Qwen-32B', '32B', denseGQA, 'dense', 'DeepSeek-R1-Distill', 32,
      131072, 262144),
    model('DeepSeek-V3', '671B', mla, 'moe', 'DeepSeek-V3', 671, 163840, 70272),
    model('DeepSeek-V3.1', '671B', mla, 'moe', 'DeepSeek-V3.1', 671, 163840, 70272),
    model('DeepSeek-V3.2', '685B', mla, 'moe', 'DeepSeek-V3.2', 685, 163840, 70272),
    model('DeepSeek-OCR', '3B', 'Dense + MHA', 'vl', 'DeepSeek-OCR', 3, 8192, 61440),
    model('glm-4.5', '355B total / 32B active', moeGQA, 'moe', 'GLM4', 355, 131072, 376832),
    model('glm-4.5-air', '106B total / 12B active', moeGQA, 'moe', 'GLM4', 106, 131072, 188416),
    model('glm-4.6', '358B total / 32B active', moeGQA, 'moe', 'GLM4', 358, 202752, 376832),
    model('Moonshot-Kimi-K2-Instruct', '1T total / 32B active', mla, 'moe', 'Kimi-K2', 1000,
      131072, 70272),
    model('kimi-k2-thinking', '1T total / 32B active', mla, 'moe', 'Kimi-K2', 1000, 262144, 70272),
    model('MiniMax-M2.1', '229B total / 10B active', moeGQA, 'moe', 'MiniMax-M2', 229, 196608,
      253952),
    model('Llama3.1-8B-Instruct', '8B', denseGQA, 'dense', 'Llama3.1', 8, 131072, 131072),
    model('Qwen2.5-14B-Instruct', '14B', denseGQA, 'dense', 'Qwen2.5', 14, 32768, 196608),
    model('Qwen2.5-32B-Instruct', '32B', denseGQA, 'dense', 'Qwen2.5', 32, 32768, 262144),
    model('Qwen2.5-72B-Instruct', '72B', denseGQA, 'dense', 'Qwen2.5', 72, 32768, 327680),
    model('qwen2.5-vl-72b-instruct', '72B', 'Vision-Language Dense + GQA', 'vl', 'Qwen2.5-VL', 72,
      128000, 327680),
    model('qwen3-235b-a22b', '235B-A22B', moeGQA, 'moe', 'Qwen3', 235, 40960, 192512),
    model('qwen3-30b-a3b', '30B-A3B', moeGQA, 'moe', 'Qwen3', 30, 40960, 98304),
    model('qwen3-32b', '32B', denseGQA, 'dense', 'Qwen3', 32, 40960, 262144),
    model('qwen3-next-80b-a3b-instruct', '80B-A3B', hybrid, 'moe', 'Qwen3-Next', 80, 262144, 24576,
      887040),
    model('qwen3-vl-235b-a22b-instruct', '235B-A22B', 'Vision-Language MoE + GQA', 'vl-moe',
      'Qwen3-VL', 235, 262144, 192512),
    model('qwen3.5-397b-a17b', '397B-A17B', hybrid, 'moe', 'Qwen3.5', 397, 262144, 30720, 1846080),
    model('qwen3.5-35b-a3b', '35B-A3B', hybrid, 'moe', 'Qwen3.5', 35, 262144, 20480, 739200),
    model('qwen3.6-27b', '27B', 'VL Dense + Hybrid Attention (GQA + Linear Attention)', 'vl',
      'Qwen3.6', 27, 262144, 65536, 1575936),
    model('qwq-32b', '32B', denseGQA, 'dense', 'QwQ', 32, 40960, 262144),
  ];

  const localPlannerCatalog = Object.freeze({
    defaults: {model: 'Qwen2.5-32B-Instruct', gpu: 'NVIDIA H100'},
    gpus,
    models,
  });

  const plannerQuantProfiles = {
    bf16: {bytesPerParam: 2, overhead: 1, width: '16', label: 'FP16/BF16'},
    int8: {bytesPerParam: 1, overhead: 1.1, width: '8', label: 'FP8 / W8A8 / INT8'},
    int4: {bytesPerParam: 0.5, overhead: 1.2, width: '4', label: 'INT4 / AWQ / W4'},
  };
  const plannerFrameworkProfiles = {
    vllm: {label: 'vLLM', factor: 1.04},
    sglang: {label: 'SGLang', factor: 1.03},
  };

  // Serving runtimes keep a working set beside the weights that grows with
  // the model; the first matching kind decides its floor and rate.
  const modelKinds = [
    {kind: 'Embedding', floor: 1, rate: 0.035, test: (s) => s.includes('embedding')},
    {kind: 'Reranker', floor: 1, rate: 0.045, test: (s) => s.includes('reranker')},
    {kind: 'Vision-language', floor: 3, rate: 0.07,
      test: (s) => s.includes('vl') || s.includes('vision') || s.includes('ocr')},
    {kind: 'MoE', floor: 2, rate: 0.05, test: (s) => s.includes('moe')},
    {kind: 'Text generation', floor: 1.5, rate: 0.045, test: () => true},
  ];
  function plannerModelKind(m) {
    const text = [m?.type, m?.name, m?.series, m?.architecture].map((x) => x ?? '').join(' ')
      .toLowerCase();
    return modelKinds.find((k) => k.test(text));
  }

  const bytesToGiB = (bytes) => bytes / kBytesPerGiB;
  // A form number: empty, zero or not a number gives the fallback.
  const numberOr = (value, fallback) => {
    const n = Number(value);
    return Number.isFinite(n) && n !== 0 ? n : fallback;
  };

  function selectedPlannerModel(catalog, name) {
    return catalog.models.find((m) => m.name === name) || catalog.models[0];
  }
  function selectedPlannerGpu(catalog, name) {
    return catalog.gpus.find((g) => g.name === name) || catalog.gpus[0];
  }
  function plannerQuantSupported(card, quantKey) {
    const profile = plannerQuantProfiles[quantKey] || plannerQuantProfiles.bf16;
    return (card?.quantization || {})[profile.width] !== false;
  }

  // The estimate for one form. Sizes are in the page's GB (2^30 bytes); card
  // memory is taken as listed.
  function plannerResult(catalog, form) {
    const m = selectedPlannerModel(catalog, form.model);
    const card = selectedPlannerGpu(catalog, form.gpu);
    const quant = plannerQuantProfiles[form.quantization] || plannerQuantProfiles.bf16;
    const framework = plannerFrameworkProfiles[form.framework] || plannerFrameworkProfiles.vllm;
    const kind = plannerModelKind(m);

    const contextTokens = Math.max(1, numberOr(form.context_tokens, numberOr(m.context, 1)));
    const concurrency = Math.max(1, numberOr(form.concurrency, 1));
    const reserve = Math.min(kMaxReserveRatio, Math.max(0, Number(form.reserve_ratio) || 0));
    const gpusPerServer = Math.max(1, numberOr(form.gpus_per_server, kDefaultGpusPerServer));

    const weights = bytesToGiB(m.totalB * 1e9 * quant.bytesPerParam * quant.overhead);
    const runtimeKVWidth = form.kv_dtype === 'int8' ? 1 : 2;
    const kvPerToken = m.kvBytesPerToken * (runtimeKVWidth / (m.kv?.dtypeBytes || 2));
    const linearState = m.linearStateBytesPerSequence || 0;
    const kvCache = bytesToGiB(concurrency * contextTokens * kvPerToken) +
        bytesToGiB(concurrency * linearState);
    const baseFramework = Math.max(kind.floor, weights * kind.rate);
    const frameworkOverhead = baseFramework + (weights + kvCache) * (framework.factor - 1);
    const total = weights + kvCache + frameworkOverhead;

    const usablePerGpu = Math.max(kMinUsablePerCardGB, card.memory_gb * (1 - reserve));
    const gpuCount = Math.max(1, Math.ceil(total / usablePerGpu));
    const capacity = usablePerGpu * gpuCount;
    const serverCount = Math.ceil(gpuCount / gpusPerServer);

    const perSequence = bytesToGiB(contextTokens * kvPerToken + linearState);
    const baseDemand = weights + baseFramework + weights * (framework.factor - 1);
    const supportedConcurrency = Math.max(0,
        Math.floor((capacity - baseDemand) / (perSequence * framework.factor)));

    return {
      model: m,
      gpu: card,
      quant,
      framework,
      kind: kind.kind,
      contextTokens,
      concurrency,
      reserve,
      gpusPerServer,
      weights,
      kvCache,
      baseFramework,
      frameworkOverhead,
      total,
      usablePerGpu,
      gpuCount,
      capacity,
      serverCount,
      perSequence,
      baseDemand,
      supportedConcurrency,
      quantSupported: plannerQuantSupported(card, form.quantization),
    };
  }

  const initialForm = () => ({
    model: localPlannerCatalog.defaults.model,
    gpu: localPlannerCatalog.defaults.gpu,
    framework: 'vllm',
    concurrency: 8,
    context_tokens: 32768,
    quantization: 'bf16',
    kv_dtype: 'fp16',
    reserve_ratio: 0.15,
    gpus_per_server: kDefaultGpusPerServer,
  });

  return {localPlannerCatalog, plannerQuantProfiles, plannerFrameworkProfiles, plannerModelKind,
    selectedPlannerModel, selectedPlannerGpu, plannerQuantSupported, plannerResult, initialForm,
    bytesToGiB};
})();

// The planner's state in the console: the form, its reactions and the result.
TarsenDomains.define('planner', (planner, ctx) => {
  const P = TarsenPlanner;
  planner.plannerCatalog = P.localPlannerCatalog;
  planner.plannerForm = P.initialForm();
  planner.plannerQuantProfiles = P.plannerQuantProfiles;
  planner.plannerFrameworkProfiles = P.plannerFrameworkProfiles;
  planner.plannerResult = Vue.computed(() => P.plannerResult(planner.plannerCatalog, planner.plannerForm));
  planner.plannerQuantSupported = (key) =>
    P.plannerQuantSupported(P.selectedPlannerGpu(planner.plannerCatalog, planner.plannerForm.gpu), key);
  planner.onPlannerModelChange = (name) => {
    const m = planner.plannerCatalog.models.find((x) => x.name === name);
    if (m && m.context) planner.plannerForm.context_tokens = m.context;
  };
  planner.onPlannerGpuChange = () => {
    if (planner.plannerForm.quantization === 'int4' && !planner.plannerQuantSupported('int4')) {
      planner.plannerForm.quantization = 'int8';
    }
  };
  ctx.onReload('planner', () => {
    planner.plannerCatalog = P.localPlannerCatalog;
    if (!planner.plannerForm.model) planner.plannerForm.model = P.localPlannerCatalog.defaults.model;
    if (!planner.plannerForm.gpu) planner.plannerForm.gpu = P.localPlannerCatalog.defaults.gpu;
  });
});

export {TarsenPlanner};

export const usePlanner = () => TarsenDomains.use('planner');
