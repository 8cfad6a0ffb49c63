// Lists and calls the bridge's caller MCP tools with the real MCP SDK client over
// streamable HTTP. Prints one JSON object.
//   node mcp_client.mjs <node_modules> <mcp url>
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [, , nodeModules, url] = process.argv;
const require = createRequire(nodeModules + "/");
const sdk = (p) => import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/" + p)).href);
const { Client } = await sdk("client/index.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const client = new Client({ name: "bridge-test", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const out = {};
out.server = client.getServerVersion();
const { tools } = await client.listTools();
out.tools = tools.map((t) => t.name);
out.required = tools.map((t) => t.inputSchema.required);
const noToken = await client.callTool({ name: "run_client_tool", arguments: { name: "x", arguments: {} } });
out.noToken = { isError: noToken.isError, text: noToken.content[0].text };
const stale = await client.callTool({ name: "recall_bridge_archive",
  arguments: { archive_id: "0".repeat(24), offset: 0, turn_token: "f".repeat(48) } });
out.stale = { isError: stale.isError, text: stale.content[0].text };
await client.close();
console.log(JSON.stringify(out));
