// An ACP agent on @agentclientprotocol/sdk for the client's tests. By prompt text:
//   "[tool]"  announces a tool call, asks permission and runs it only when allowed;
//   "[slow]"  streams "tick " until the client cancels the turn;
//   "[crash]" writes to stderr and exits mid-turn;
//   anything else is echoed back as "echo: <text>".
// Sessions are saved in the working folder, so a later process can load and replay them.
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const modules = process.env.VELINTO_PEERS_NODE_MODULES;
if (!modules) {
  console.error("acp-tool-agent: VELINTO_PEERS_NODE_MODULES is not set; run scripts/bootstrap");
  process.exit(2);
}
const sdkPath = createRequire(modules + "/").resolve("@agentclientprotocol/sdk");
const acp = await import(pathToFileURL(sdkPath).href);
const { methods } = acp;

const sessions = new Map();
const sessionFile = (cwd, id) => path.join(cwd, `acp-session-${id}.json`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const update = (client, sessionId, body) => client.notify(methods.client.session.update, { sessionId, update: body });
const say = (client, sessionId, kind, text) => update(client, sessionId, { sessionUpdate: kind, content: { type: "text", text } });

acp.agent({ name: "velinto-acp-tool-agent" })
  .onRequest(methods.agent.initialize, async () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: true },
    authMethods: [],
  }))
  .onRequest(methods.agent.session.new, async ({ params }) => {
    const sessionId = randomUUID();
    sessions.set(sessionId, { cwd: params.cwd, history: [], cancelled: false });
    return { sessionId };
  })
  .onRequest(methods.agent.session.load, async ({ params, client }) => {
    const history = JSON.parse(fs.readFileSync(sessionFile(params.cwd, params.sessionId), "utf8"));
    sessions.set(params.sessionId, { cwd: params.cwd, history, cancelled: false });
    for (const turn of history) {
      await say(client, params.sessionId, "user_message_chunk", turn.user);
      await say(client, params.sessionId, "agent_message_chunk", turn.agent);
    }
    return {};
  })
  .onNotification(methods.agent.session.cancel, async ({ params }) => {
    const session = sessions.get(params.sessionId);
    if (session) session.cancelled = true;
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const { sessionId } = params;
    const session = sessions.get(sessionId);
    session.cancelled = false;
    const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
    let reply = `echo: ${text}`;
    if (text.includes("[crash]")) {
      await say(client, sessionId, "agent_message_chunk", "about to fail");
      process.stderr.write("agent crashed: boom\n", () => process.exit(3));
      await sleep(10000);
    } else if (text.includes("[slow]")) {
      for (let i = 0; i < 400 && !session.cancelled; i++) {
        await say(client, sessionId, "agent_message_chunk", "tick ");
        await sleep(25);
      }
      return { stopReason: session.cancelled ? "cancelled" : "end_turn" };
    } else if (text.includes("[tool]")) {
      const toolCallId = "call_1";
      const call = { toolCallId, title: "Run echo hi", kind: "execute", rawInput: { command: "echo hi" } };
      await update(client, sessionId, { sessionUpdate: "tool_call", status: "pending", ...call });
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId,
        toolCall: call,
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
      const allowed = answer.outcome.outcome === "selected" && answer.outcome.optionId === "allow";
      await update(client, sessionId, {
        sessionUpdate: "tool_call_update",
        toolCallId,
        status: allowed ? "completed" : "failed",
        rawOutput: allowed ? "hi" : "declined",
      });
      reply = allowed ? "Tool said: hi" : "Declined.";
    }
    await say(client, sessionId, "agent_message_chunk", reply);
    session.history.push({ user: text, agent: reply });
    fs.writeFileSync(sessionFile(session.cwd, sessionId), JSON.stringify(session.history));
    return { stopReason: "end_turn" };
  })
  .connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
