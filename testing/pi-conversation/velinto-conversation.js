// Test-only Pi extension: the Pi side of a Velinto conversation socket, so the app's socket
// client can be tested against a real Pi agent (`pi --mode rpc -e <this file>`).
//
// It serves <PI_CODING_AGENT_DIR>/nw/<SURFACE>.sock with a 0600 token file and a status
// file beside it, answers the snapshot hello with a hello frame and a snapshot of the
// session, streams Pi's events as live feed frames, carries out prompt, cancel, model and
// thinking through Pi's own session, serves history pages and todo commands itself (todos
// are work-ledger custom entries in Pi's journal) and answers every awaited command with a
// result frame carrying its id.
//
// Environment: VELINTO_SURFACE_ID (UUID), VELINTO_WORKSPACE_ID, PI_CODING_AGENT_DIR.
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const PROTOCOL = 3;
const WORK_TYPE = "kestrum.work.v2";

export default function (pi) {
  const surface = (process.env.VELINTO_SURFACE_ID || "").toUpperCase();
  const workspace = process.env.VELINTO_WORKSPACE_ID || "W1";
  const agentDir = process.env.PI_CODING_AGENT_DIR;
  if (!surface || !agentDir) return;
  const nw = path.join(agentDir, "nw");
  const socketPath = path.join(nw, surface + ".sock");
  const tokenPath = path.join(nw, surface + ".token");
  const statusPath = path.join(nw, surface + ".status.json");
  const token = crypto.randomBytes(24).toString("hex");

  let ctx = null;
  const clients = new Set();
  const sent = new Set();  // ids of journal entries already streamed
  let messageSeq = 0;
  let liveKey = null;
  let work = { revision: 0, branch: null, goal: null, todos: [] };
  let openPrompt = null;
  const answers = [];
  const cancelledPreviews = [];

  const frame = (obj) => JSON.stringify(obj) + "\n";
  const broadcast = (obj) => {
    const line = frame(obj);
    for (const c of clients) c.write(line);
  };
  const result = (socket, id, ok, extra = {}) => {
    if (id) socket.write(frame({ type: "result", id, ok, ...extra }));
  };
  const failure = (socket, id, code, message) => result(socket, id, false, { error: { code, message } });

  const modelOption = (m) =>
    m ? { provider: m.provider, id: m.id, name: m.name || m.id, reasoning: !!m.reasoning, authenticated: true } : null;
  const modelState = () => ({
    model: modelOption(ctx.model),
    thinkingLevel: pi.getThinkingLevel(),
    models: ctx.modelRegistry.getAvailable().map(modelOption),
  });
  const branchEntries = () => ctx.sessionManager.getBranch().filter((e) => e.type !== "session");

  // Streams journal entries that appeared since the last flush; binds the live message.
  const flushEntries = () => {
    if (!ctx) return;
    for (const entry of ctx.sessionManager.getEntries()) {
      if (entry.type === "session" || sent.has(entry.id)) continue;
      sent.add(entry.id);
      if (liveKey && entry.type === "message" && entry.message && entry.message.role === "assistant") {
        broadcast({ type: "message_bound", key: liveKey, entryId: entry.id });
        liveKey = null;
      }
      broadcast({ type: "entry", entry });
    }
  };

  const hello = (socket, limit) => {
    const entries = branchEntries();
    const window = entries.slice(Math.max(0, entries.length - limit));
    socket.write(
      frame({
        type: "hello",
        workspaceId: workspace,
        surfaceId: surface,
        protocol: PROTOCOL,
        sessionId: ctx.sessionManager.getSessionId(),
        cwd: ctx.cwd,
        pid: process.pid,
        busy: !ctx.isIdle(),
        work,
        ...modelState(),
      }),
    );
    const begin = { type: "snapshot_begin", historyPaging: true, leafId: ctx.sessionManager.getLeafId() };
    if (window.length) begin.historyFirst = window[0].id;
    if (window.length < entries.length) begin.historyBefore = window[0].id;
    socket.write(frame(begin));
    for (const entry of window) socket.write(frame({ type: "entry", entry }));
    socket.write(frame({ type: "snapshot_end" }));
  };

  const historyPage = (socket, cmd, pageLimit) => {
    const entries = branchEntries();
    const at = entries.findIndex((e) => e.id === cmd.before);
    if (at < 0) return failure(socket, cmd.id, "history_cursor_unknown", "The history cursor is not in this session.");
    const page = entries.slice(Math.max(0, at - pageLimit), at);
    socket.write(frame({ type: "history_begin", before: cmd.before, first: page.length ? page[0].id : cmd.before }));
    for (const entry of page) socket.write(frame({ type: "history_entry", entry }));
    const end = { type: "history_end", before: cmd.before };
    if (at - pageLimit > 0) end.historyBefore = page[0].id;
    socket.write(frame(end));
    result(socket, cmd.id, true);
  };

  const changeWork = (socket, cmd, effect) => {
    if (cmd.revision !== String(work.revision))
      return failure(socket, cmd.id, "stale_revision", "The task list changed meanwhile.");
    if (cmd.sessionId && cmd.sessionId !== ctx.sessionManager.getSessionId())
      return failure(socket, cmd.id, "session_mismatch", "The task belongs to another session.");
    pi.appendEntry(WORK_TYPE, { revision: work.revision + 1, effects: [effect] });
    foldWork();
    flushEntries();
    broadcast({ type: "work_changed", ...work });
    result(socket, cmd.id, true, { disposition: "applied" });
  };

  const commands = {
    async prompt(socket, cmd) {
      const idle = ctx.isIdle();
      const options = idle ? undefined : { deliverAs: cmd.deliverAs === "followUp" ? "followUp" : "steer" };
      result(socket, cmd.id, true, { disposition: idle ? "started" : "queued" });
      const images = (cmd.images || []).filter((i) => i && i.data);
      const content = images.length
        ? [{ type: "text", text: cmd.text || "" }, ...images.map((i) => ({ type: "image", data: i.data, mimeType: i.mimeType }))]
        : cmd.text || "";
      pi.sendUserMessage(content, options);
    },
    async cancel(socket, cmd) {
      ctx.abort();
      result(socket, cmd.id, true);
    },
    async model(socket, cmd) {
      const model = ctx.modelRegistry.find(cmd.provider, cmd.modelId);
      if (!model) return failure(socket, cmd.id, "unknown_model", "Pi does not know that model.");
      if (!(await pi.setModel(model))) return failure(socket, cmd.id, "no_key", "Pi has no key for that model.");
      broadcast({ type: "model_state", ...modelState() });
      result(socket, cmd.id, true);
    },
    async thinking(socket, cmd) {
      pi.setThinkingLevel(cmd.level);
      broadcast({ type: "model_state", ...modelState() });
      result(socket, cmd.id, true);
    },
    async history(socket, cmd, limits) {
      historyPage(socket, cmd, limits.page);
    },
    async todo_add(socket, cmd) {
      const item = { id: "todo-" + crypto.randomUUID(), title: cmd.title, lane: "todo", notes: cmd.notes || "" };
      changeWork(socket, cmd, { type: "todo_added", item });
    },
    async todo_edit(socket, cmd) {
      if (!work.todos.some((t) => t.id === cmd.itemId))
        return failure(socket, cmd.id, "unknown_todo", "That task no longer exists.");
      const update = { title: cmd.title };
      if (cmd.notes !== undefined) update.notes = cmd.notes;
      changeWork(socket, cmd, { type: "todo_updated", itemId: cmd.itemId, update });
    },
    // An interactive prompt of the agent's, answered by the app.
    async ui_response(socket, cmd) {
      if (!openPrompt || cmd.promptId !== openPrompt.promptId)
        return failure(socket, cmd.id, "unknown_prompt", "No open prompt with that id.");
      const answer = cmd.cancelled === true ? "cancelled" : "confirmed:" + String(cmd.confirmed);
      answers.push({ promptId: cmd.promptId, keys: Object.keys(cmd).filter((k) => k !== "token").sort() });
      openPrompt = null;
      broadcast({ type: "ui_prompt", active: false });
      result(socket, cmd.id, true, { disposition: answer });
    },
    async session_send(socket, cmd) {
      if (cmd.slug !== "peer") return failure(socket, cmd.id, "unknown_session", "No session answers to @" + cmd.slug + ".");
      result(socket, cmd.id, true, { disposition: "delivered:inbox" });
    },
    async collaboration(socket, cmd) {
      broadcast({
        type: "collaboration_state",
        recentContacts: [{ key: "k1", sessionId: "s-peer", slug: "peer", name: "Peer", device: "here", lastState: "idle", online: true, lastMessageAt: 1797500000000 }],
        agentSessions: [],
      });
      result(socket, cmd.id, true);
    },
    // Media previews: "img" answers after a short preparation, "slow" only when asked
    // again, anything else is refused. Cancelled request ids are remembered.
    async media_preview(socket, cmd) {
      if (cmd.blockId !== "img" && cmd.blockId !== "slow")
        return failure(socket, cmd.id, "unknown_media", "No such media.");
      const send = () =>
        socket.write(frame({
          type: "media_preview",
          id: cmd.id,
          media: {
            reference: { blockId: cmd.blockId, assetId: "a1", storeId: "pi" },
            asset: { name: "cat.png", mimeType: "image/png", kind: "image" },
            originalPath: "/tmp/cat.png",
            previewData: "iVBORw0KGgo=",
            previewDigest: "sha256:00",
          },
        }));
      if (cmd.blockId === "img") setTimeout(send, 200);
    },
    async media_preview_cancel(socket, cmd) {
      cancelledPreviews.push(cmd.targetId);
    },
    // Test scaffolding: raises an interactive prompt; reports what the app answered and
    // which previews it cancelled.
    async debug_ui_prompt(socket, cmd) {
      openPrompt = { promptId: "p-" + crypto.randomUUID(), kind: "confirm", title: "Run it?" };
      broadcast({ type: "ui_prompt", active: true, ...openPrompt });
      result(socket, cmd.id, true, { disposition: openPrompt.promptId });
    },
    async debug_report(socket, cmd) {
      result(socket, cmd.id, true, { disposition: JSON.stringify({ answers, cancelledPreviews }) });
    },
    // Test scaffolding: writes the first half of a record and nothing more, so a test can
    // kill Pi inside a record.
    async debug_partial(socket) {
      socket.write('{"type":"entry","entry":{"type":"mess');
    },
  };

  // Keeps the work view in step with the journal's work-ledger entries.
  const foldWork = () => {
    const next = { revision: 0, branch: null, goal: null, todos: [] };
    for (const entry of branchEntries()) {
      if (entry.type !== "custom" || entry.customType !== WORK_TYPE || !entry.data) continue;
      next.revision = entry.data.revision;
      for (const effect of entry.data.effects || []) {
        if (effect.type === "todo_added") next.todos.push({ ...effect.item });
        if (effect.type === "todo_updated") {
          const todo = next.todos.find((t) => t.id === effect.itemId);
          if (todo) Object.assign(todo, effect.update);
        }
      }
    }
    work = next;
  };

  const serve = (socket) => {
    let buffer = "";
    let authed = false;
    const limits = { history: 1000, page: 120 };
    socket.on("error", () => clients.delete(socket));
    socket.on("close", () => clients.delete(socket));
    socket.on("data", async (chunk) => {
      buffer += chunk.toString("utf8");
      let lf;
      while ((lf = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, lf);
        buffer = buffer.slice(lf + 1);
        let cmd;
        try {
          cmd = JSON.parse(line);
        } catch {
          socket.write(frame({ type: "error", code: "bad_record" }));
          continue;
        }
        if (!cmd || cmd.token !== token) {
          socket.end(frame({ type: "error", code: "unauthorized" }));
          return;
        }
        if (!authed) {
          if (cmd.op !== "snapshot") return socket.end(frame({ type: "error", code: "hello_expected" }));
          authed = true;
          limits.history = Math.min(1000, Number(cmd.historyLimit) || 1000);
          limits.page = Math.min(120, Number(cmd.pageLimit) || 120);
          foldWork();
          hello(socket, limits.history);
          clients.add(socket);
          continue;
        }
        const handler = commands[cmd.op];
        if (!handler) {
          failure(socket, cmd.id, "unsupported", "This Pi does not serve " + cmd.op + ".");
          continue;
        }
        try {
          await handler(socket, cmd, limits);
        } catch (e) {
          failure(socket, cmd.id, "failed", String((e && e.message) || e));
        }
      }
    });
  };

  pi.on("session_start", async (_event, c) => {
    ctx = c;
    for (const entry of ctx.sessionManager.getEntries()) sent.add(entry.id);
    fs.mkdirSync(nw, { recursive: true, mode: 0o700 });
    fs.writeFileSync(tokenPath, token + "\n", { mode: 0o600 });
    try {
      fs.unlinkSync(socketPath);
    } catch {}
    const server = net.createServer(serve);
    server.listen(socketPath, () => {
      fs.chmodSync(socketPath, 0o600);
      fs.writeFileSync(statusPath, JSON.stringify({ pid: process.pid, code: "ready" }), { mode: 0o600 });
    });
  });

  pi.on("agent_start", async () => broadcast({ type: "state", busy: true }));
  pi.on("message_start", async (event) => {
    flushEntries();
    if (event.message && event.message.role === "assistant") {
      liveKey = "m" + ++messageSeq;
      broadcast({ type: "message_start", key: liveKey, message: { role: "assistant", content: [] } });
    }
  });
  pi.on("message_update", async (event) => {
    const e = event.assistantMessageEvent;
    if (!liveKey || !e) return;
    if (e.type === "text_delta") broadcast({ type: "delta", key: liveKey, channel: "text", text: e.delta });
    if (e.type === "thinking_delta") broadcast({ type: "delta", key: liveKey, channel: "thinking", text: e.delta });
  });
  pi.on("message_end", async () => setImmediate(flushEntries));
  pi.on("tool_execution_start", async (e) =>
    broadcast({ type: "tool_start", toolCallId: e.toolCallId, toolName: e.toolName, args: e.args }));
  pi.on("tool_execution_update", async (e) =>
    broadcast({ type: "tool_update", toolCallId: e.toolCallId, toolName: e.toolName, partialResult: e.partialResult }));
  pi.on("tool_execution_end", async (e) =>
    broadcast({ type: "tool_end", toolCallId: e.toolCallId, toolName: e.toolName, result: e.result, isError: e.isError }));
  pi.on("turn_end", async () => flushEntries());
  // Pi appends the last assistant message around agent_end: stream it before the idle state.
  pi.on("agent_end", async () => {
    flushEntries();
    setImmediate(() => {
      flushEntries();
      broadcast({ type: "state", busy: false });
    });
  });
  pi.on("session_shutdown", async () => {
    for (const p of [socketPath, tokenPath, statusPath]) {
      try {
        fs.unlinkSync(p);
      } catch {}
    }
  });
}
