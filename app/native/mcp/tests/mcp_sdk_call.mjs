// The MCP SDK's own client calling one tool, for the cross-check with our client.
// Usage: node mcp_sdk_call.mjs SDK_DIR (stdio NODE SCRIPT | http URL) TOOL ARGS_JSON
// Prints the tool result as one JSON line.
import path from "node:path";
import { pathToFileURL } from "node:url";

const [sdkDir, kind, ...rest] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(sdkDir, "dist/esm", p)).href);
const { Client } = await load("client/index.js");
let transport, tool, args;
if (kind === "stdio") {
  const { StdioClientTransport } = await load("client/stdio.js");
  const [command, script, mode] = rest;
  [tool, args] = rest.slice(3);
  transport = new StdioClientTransport({ command, args: [script, mode], stderr: "ignore" });
} else {
  const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(rest[0]));
  [tool, args] = rest.slice(1);
}
const client = new Client({ name: "sdk-check", version: "1.0" });
await client.connect(transport);
const result = await client.callTool({ name: tool, arguments: JSON.parse(args) });
process.stdout.write(JSON.stringify(result) + "\n");
await client.close();
