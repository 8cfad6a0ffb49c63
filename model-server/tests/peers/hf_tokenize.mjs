// Encodes texts with the Hugging Face tokenizers.js library, for differential tests and
// the throughput baseline. Usage: node hf_tokenize.mjs <tokenizers.mjs> <tokenizer.json> [--bench N]
// Reads a JSON array of strings on stdin; prints a JSON array of id arrays (or, with
// --bench, the seconds N encodes of the concatenated texts took).
import { readFileSync } from "node:fs";

const [libPath, tokPath, mode, count] = process.argv.slice(2);
const { Tokenizer } = await import(libPath);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokPath, "utf8")), {});
const texts = JSON.parse(readFileSync(0, "utf8"));
if (mode === "--bench") {
  const text = texts.join("");
  const n = Number(count || 1);
  tokenizer.encode(text, { add_special_tokens: false });
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; ++i) tokenizer.encode(text, { add_special_tokens: false });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  process.stdout.write(JSON.stringify({ seconds, bytes: Buffer.byteLength(text) * n }) + "\n");
} else {
  const out = texts.map((t) => tokenizer.encode(t, { add_special_tokens: false }).ids);
  process.stdout.write(JSON.stringify(out) + "\n");
}
