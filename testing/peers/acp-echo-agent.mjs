// A minimal ACP agent on @agentclientprotocol/sdk, for tests: it answers initialize and
// session/new, and echoes each prompt back as one agent_message_chunk ("echo: <text>").
// The SDK is found in the test peers' node_modules (VELINTO_PEERS_NODE_MODULES), which
// testing/peers sets when it starts this script.
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const modules = process.env.VELINTO_PEERS_NODE_MODULES;
if (!modules) {
  console.error("acp-echo-agent: VELINTO_PEERS_NODE_MODULES is not set; run scripts/bootstrap");
  process.exit(2);
}
const sdkPath = createRequire(modules + "/").resolve("@agentclientprotocol/sdk");
const acp = await import(pathToFileURL(sdkPath).href);
const { methods } = acp;

acp.agent({ name: "velinto-acp-echo-agent" })
  .onRequest(methods.agent.initialize, async () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: false },
    authMethods: [],
  }))
  .onRequest(methods.agent.session.new, async () => ({ sessionId: randomUUID() }))
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
    await client.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `echo: ${text}` } },
    });
    return { stopReason: "end_turn" };
  })
  .connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
