// Baseline for the stream reader benchmark: the provider SDK's own server-sent-events
// stream (openai or @anthropic-ai/sdk) parsing the same recorded bytes. Prints
// {"events":N,"seconds":S} for the best of three passes (start-up and file reading are
// not counted).
import { createRequire } from "node:module";
import fs from "node:fs";
import { pathToFileURL } from "node:url";

const [modules, sdk, file] = process.argv.slice(2);
const entry = sdk === "anthropic" ? "@anthropic-ai/sdk/core/streaming" : "openai/core/streaming";
const { Stream } = await import(pathToFileURL(createRequire(modules + "/").resolve(entry)).href);
const bytes = fs.readFileSync(file);
const chunk = 64 * 1024;

async function pass() {
  const body = new ReadableStream({
    start(controller) {
      for (let at = 0; at < bytes.length; at += chunk) controller.enqueue(new Uint8Array(bytes.subarray(at, at + chunk)));
      controller.close();
    },
  });
  const response = new Response(body, { headers: { "content-type": "text/event-stream" } });
  let events = 0;
  const started = performance.now();
  for await (const item of Stream.fromSSEResponse(response, new AbortController())) {
    if (item) events++;
  }
  return { events, seconds: (performance.now() - started) / 1000 };
}

let best = null;
for (let i = 0; i < 3; i++) {
  const result = await pass();
  if (!best || result.seconds < best.seconds) best = result;
}
console.log(JSON.stringify(best));
