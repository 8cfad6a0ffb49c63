// Drives Velinto's control endpoint with the real MCP SDK client over streamable HTTP:
// connect with the given bearer token, list the tools, list the tabs, send a line to a
// tab, make a failing call, then try the same with a token the endpoint does not know.
// Prints one JSON object.
//   node mcp_sdk_client.mjs <node_modules> <port> <token> <target tab id>
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [, , nodeModules, port, token, target] = process.argv;
const require = createRequire(nodeModules + "/");
const sdk = (p) => import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/" + p)).href);
const { Client } = await sdk("client/index.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const url = new URL(`http://127.0.0.1:${port}/mcp`);
const connect = async (bearer) => {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  const errors = [];
  const client = new Client({ name: "velinto-control-test", version: "1.0.0" });
  client.onerror = (e) => errors.push(String(e));
  await client.connect(transport);
  return { client, errors };
};

const out = {};
const { client, errors } = await connect(token);
out.server = client.getServerVersion();
out.tools = (await client.listTools()).tools.map((t) => t.name);
const text = (r) => ({ isError: r.isError ?? false, text: r.content[0].text });
const listed = text(await client.callTool({ name: "velinto_list_surfaces", arguments: {} }));
out.listed = { isError: listed.isError, surfaces: JSON.parse(listed.text).surfaces.map((s) => s.id) };
out.sent = text(await client.callTool({ name: "velinto_send_to_surface", arguments: { surface_id: target, text: "echo from-the-sdk" } }));
out.unknownTab = text(await client.callTool({ name: "velinto_read_surface", arguments: { surface_id: "ZZZZ" } }));
await client.ping();
await client.close();
out.transportErrors = errors;

try {
  await connect("not-a-token");
  out.badToken = "connected";
} catch (e) {
  out.badToken = String(e);
}
console.log(JSON.stringify(out));
