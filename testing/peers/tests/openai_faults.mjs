// Drives the scripted endpoint with the real `openai` npm client and prints one JSON line
// per case: how the client saw the answer (ok text, APIError with status and type, a
// timeout, a connection error). Used by peers_test.cpp.
//   node openai_faults.mjs <base url> <case>...
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const modules = process.env.VELINTO_PEERS_NODE_MODULES;
const { default: OpenAI } = await import(pathToFileURL(createRequire(modules + "/").resolve("openai")).href);
const [baseURL, ...cases] = process.argv.slice(2);
const client = new OpenAI({ baseURL: baseURL + "/v1", apiKey: "dummy-key", maxRetries: 0, timeout: 1000 });

function describe(err) {
  const kind = err?.constructor?.name ?? "Error";
  return { kind, status: err?.status ?? null, type: err?.error?.type ?? err?.type ?? null, message: String(err?.message ?? err) };
}

for (const name of cases) {
  const stream = name.startsWith("stream:");
  const request = { model: "fake-model", messages: [{ role: "user", content: name }], stream };
  let result;
  try {
    if (stream) {
      let text = "";
      for await (const chunk of await client.chat.completions.create(request)) {
        text += chunk.choices?.[0]?.delta?.content ?? "";
      }
      result = { kind: "ok", text };
    } else {
      const answer = await client.chat.completions.create(request);
      result = { kind: "ok", text: answer.choices[0].message.content };
    }
  } catch (err) {
    result = describe(err);
  }
  console.log(JSON.stringify({ case: name, ...result }));
}
