// Drives a workspace MCP server with the real MCP SDK client over streamable HTTP: list the
// tools, update the work board, make an empty update, read the state. Prints one JSON object.
//   node workspace_mcp_client.mjs <node_modules> <port> <token>
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [, , nodeModules, port, token] = process.argv;
const require = createRequire(nodeModules + "/");
const sdk = (p) => import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/" + p)).href);
const { Client } = await sdk("client/index.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "velinto-workspace-test", version: "1.0.0" });
await client.connect(transport);
const text = (r) => ({ isError: r.isError ?? false, text: r.content[0].text });
const out = { server: client.getServerVersion() };
out.tools = (await client.listTools()).tools.map((t) => t.name);
out.update = text(await client.callTool({
  name: "velinto_work_update",
  arguments: {
    goal_title: "Ship the parser", goal_status: "active",
    steps: [{ title: "Read", status: "completed" }, { title: "Test", status: "in_progress" }],
    todo: { title: "Cover chunked bodies", lane: "test" },
  },
}));
out.empty = text(await client.callTool({ name: "velinto_work_update", arguments: {} }));
out.state = text(await client.callTool({ name: "velinto_workspace_state", arguments: {} }));
await client.close();
console.log(JSON.stringify(out));
