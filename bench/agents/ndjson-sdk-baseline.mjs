// Baseline for the line framer benchmark: the ACP SDK's own newline-delimited JSON stream
// parsing the same recorded stream. Prints {"messages":N,"seconds":S} for the best of
// three passes (node start-up and reading the file are not counted).
import { createRequire } from "node:module";
import fs from "node:fs";
import { pathToFileURL } from "node:url";

const [modules, file] = process.argv.slice(2);
const sdkPath = createRequire(modules + "/").resolve("@agentclientprotocol/sdk");
const acp = await import(pathToFileURL(sdkPath).href);
const bytes = fs.readFileSync(file);
const chunk = 64 * 1024;

async function pass() {
  const input = new ReadableStream({
    start(controller) {
      for (let at = 0; at < bytes.length; at += chunk) controller.enqueue(new Uint8Array(bytes.subarray(at, at + chunk)));
      controller.close();
    },
  });
  const output = new WritableStream({ write() {} });
  const stream = acp.ndJsonStream(output, input);
  const reader = stream.readable.getReader();
  let messages = 0;
  const started = performance.now();
  for (;;) {
    const { done } = await reader.read();
    if (done) break;
    messages++;
  }
  return { messages, seconds: (performance.now() - started) / 1000 };
}

let best = null;
for (let i = 0; i < 3; i++) {
  const result = await pass();
  if (!best || result.seconds < best.seconds) best = result;
}
console.log(JSON.stringify(best));
