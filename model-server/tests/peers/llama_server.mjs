// A loopback HTTP stand-in for llama.cpp's own server (which Debian does not package):
// node-llama-cpp behind node:http, one request at a time. Usage:
//   node llama_server.mjs <node-llama-cpp index.js> <model.gguf> <threads>
// Prints {"port": N} once listening. POST /eval {"text": "..."} evaluates the text in a
// fresh sequence up to the first next token; POST /embed {"texts": [...]} returns one
// embedding per text. Both answer {"tokens": n, "ms": evaluation time}.
import http from "node:http";

const [libPath, modelPath, threads] = process.argv.slice(2);
const { getLlama, LlamaLogLevel } = await import(libPath);
const llama = await getLlama({ gpu: false, build: "never", logLevel: LlamaLogLevel.error, progressLogs: false });
const model = await llama.loadModel({ modelPath, gpuLayers: 0 });
const context = await model.createContext({ contextSize: 256, batchSize: 256, threads: Number(threads) });
const embedder = await model.createEmbeddingContext({ contextSize: 256, batchSize: 256, threads: Number(threads) });

async function evaluate(text) {
  const tokens = model.tokenize(text, true);
  const sequence = context.getSequence();
  const t0 = performance.now();
  const it = sequence.evaluate(tokens, { temperature: 0 });
  await it.next();
  const ms = performance.now() - t0;
  await it.return();
  sequence.dispose();
  return { tokens: tokens.length, ms };
}

function reply(res, status, answer) {
  const body = JSON.stringify(answer);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", async () => {
    try {
      const request = JSON.parse(body);
      let answer;
      if (req.url === "/eval") {
        answer = await evaluate(request.text);
      } else {
        const t0 = performance.now();
        let tokens = 0;
        for (const text of request.texts) {
          tokens += model.tokenize(text, true).length;
          await embedder.getEmbeddingFor(text);
        }
        answer = { tokens, ms: performance.now() - t0 };
      }
      reply(res, 200, answer);
    } catch (e) {
      reply(res, 400, { error: String(e) });
    }
  });
});
server.listen(0, "127.0.0.1", () => process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n"));
