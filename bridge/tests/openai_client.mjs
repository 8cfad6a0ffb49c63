// Drives a running bridge with the real `openai` npm client: plain and streamed chat
// completions, a client tool round trip, a 409 for mismatched tool results and a 429 when
// the bridge is full. Prints one JSON object with what it saw.
//   node openai_client.mjs <node_modules> <base url>
import { createRequire } from "node:module";

const [, , nodeModules, baseURL] = process.argv;
const require = createRequire(nodeModules + "/");
const OpenAI = require("openai").default ?? require("openai");

const client = new OpenAI({ baseURL, apiKey: "unused", maxRetries: 0 });
const out = {};
const tools = [{ type: "function", function: { name: "get_weather", description: "Weather for a city",
  parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] } } }];

const plain = await client.chat.completions.create({ model: "gpt-5", messages: [{ role: "user", content: "plain hello" }] });
out.plain = plain.choices[0].message.content;
out.plainFinish = plain.choices[0].finish_reason;

const stream = await client.chat.completions.create({ model: "gpt-5", stream: true,
  messages: [{ role: "user", content: "streamed hello" }] });
out.streamed = "";
out.chunks = 0;
for await (const chunk of stream) {
  out.chunks++;
  out.streamed += chunk.choices[0]?.delta?.content ?? "";
  if (chunk.usage) out.streamUsage = chunk.usage.total_tokens;
}

// A client tool round trip, in one session.
const opts = { headers: { "x-session-id": "openai-peer" } };
const user = { role: "user", content: '[tool get_weather {"city":"Oslo"}]' };
const first = await client.chat.completions.create({ model: "gpt-5", tools, messages: [user] }, opts);
const call = first.choices[0].message.tool_calls[0];
out.toolFinish = first.choices[0].finish_reason;
out.toolName = call.function.name;
out.toolArgs = JSON.parse(call.function.arguments);
const assistant = first.choices[0].message;
try {
  await client.chat.completions.create({ model: "gpt-5", tools, messages: [user,
    { role: "assistant", content: null, tool_calls: [...assistant.tool_calls,
      { id: "stray", type: "function", function: { name: "get_weather", arguments: "{}" } }] },
    { role: "tool", tool_call_id: "stray", content: "nope" }] }, opts);
  out.conflict = "no error";
} catch (e) {
  out.conflict = e.status;
  out.conflictMessage = e.error?.message ?? e.message;
}
const second = await client.chat.completions.create({ model: "gpt-5", tools,
  messages: [user, assistant, { role: "tool", tool_call_id: call.id, content: "snowing" }] }, opts);
out.afterTool = second.choices[0].message.content;

// Fill the only running slot and the only queue place, then one more is refused.
const controller = new AbortController();
const slow = await client.chat.completions.create({ model: "gpt-5", stream: true,
  messages: [{ role: "user", content: "[slow]" }] }, { signal: controller.signal });
const it = slow[Symbol.asyncIterator]();
await it.next();
const queued = client.chat.completions.create({ model: "gpt-5", messages: [{ role: "user", content: "queued" }] });
await new Promise((r) => setTimeout(r, 300));
try {
  await client.chat.completions.create({ model: "gpt-5", messages: [{ role: "user", content: "one too many" }] });
  out.busy = "no error";
} catch (e) {
  out.busy = e.status;
  out.busyType = e.error?.type;
}
controller.abort();
out.queuedAfter = (await queued).choices[0].message.content;
console.log(JSON.stringify(out));
