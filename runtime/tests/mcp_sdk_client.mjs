// Drives `velinto-rt mcp` with the real MCP SDK client over stdio: initialise, list the
// tools, set a goal, add a todo, read the goal back and make two failing calls. Prints
// one JSON object.
//   node mcp_sdk_client.mjs <node_modules> <velinto-rt> <agent dir>
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [, , nodeModules, rt, agentDir] = process.argv;
const require = createRequire(nodeModules + "/");
const sdk = (p) => import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/" + p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const transport = new StdioClientTransport({
  command: rt,
  args: ["mcp", "--harness", "claude", "--session", "sdk-session"],
  env: { PATH: process.env.PATH, HOME: process.env.HOME, PI_CODING_AGENT_DIR: agentDir },
  stderr: "inherit",
});
const client = new Client({ name: "velinto-rt-test", version: "1.0.0" });
await client.connect(transport);
const text = (r) => ({ isError: r.isError, text: r.content[0].text });
const out = {};
out.server = client.getServerVersion();
out.instructions = client.getInstructions();
const { tools } = await client.listTools();
out.tools = tools.map((t) => t.name);
out.goal = text(await client.callTool({ name: "create_goal", arguments: { objective: "ship the server" } }));
out.todo = text(await client.callTool({ name: "todo_update", arguments: { action: "add", title: "write tests" } }));
const [info, goal] = await Promise.all([
  client.callTool({ name: "thread_info", arguments: {} }),
  client.callTool({ name: "get_goal", arguments: { include: "all" } }),
]);
out.info = JSON.parse(info.content[0].text);
out.read = text(goal);
out.unknown = text(await client.callTool({ name: "no_such_tool", arguments: {} }));
out.badArgs = text(await client.callTool({ name: "todo_update", arguments: {} }));
await client.ping();
await client.close();
console.log(JSON.stringify(out));
