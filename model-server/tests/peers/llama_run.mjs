// Runs a GGUF model with node-llama-cpp (llama.cpp on the CPU): evaluates a prompt of
// token ids, then decodes greedily. Usage:
//   node llama_run.mjs <node-llama-cpp index.js> <model.gguf> <threads> <decode count> < prompt.json
// Prints {"next": [...greedy tokens...], "prefillSeconds": s, "decodeSeconds": s}.
import { readFileSync } from "node:fs";

const [libPath, modelPath, threads, decodeCount] = process.argv.slice(2);
const { getLlama, LlamaLogLevel } = await import(libPath);
const prompt = JSON.parse(readFileSync(0, "utf8"));
const llama = await getLlama({ gpu: false, build: "never", logLevel: LlamaLogLevel.error, progressLogs: false });
const model = await llama.loadModel({ modelPath, gpuLayers: 0 });
const context = await model.createContext({
  contextSize: Math.max(256, prompt.length + Number(decodeCount) + 8),
  batchSize: Math.max(32, prompt.length),
  threads: Number(threads),
});
const sequence = context.getSequence();
const tokens = sequence.evaluate(prompt, { temperature: 0 });
const next = [];
let t0 = performance.now();
next.push((await tokens.next()).value);
const prefillSeconds = (performance.now() - t0) / 1000;
t0 = performance.now();
for (let i = 1; i < Number(decodeCount); ++i) next.push((await tokens.next()).value);
const decodeSeconds = (performance.now() - t0) / 1000;
await tokens.return();
process.stdout.write(JSON.stringify({ next, prefillSeconds, decodeSeconds }) + "\n");
await context.dispose();
await model.dispose();
await llama.dispose();
