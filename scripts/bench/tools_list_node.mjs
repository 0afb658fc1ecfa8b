// The reference the tools-list benchmark measures beside tavlin-vault mcp: an MCP server on the
// MCP SDK's own Server and stdio transport, as most Node servers are made, listing the tool
// entries of the JSON file it is given (the list the bridge gave, so both answers are of one size).
//
// Usage: node tools_list_node.mjs <file of a JSON array of tool entries>
import { readFileSync } from "node:fs";

import { Server } from "../../tests/e2e/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js";
import { StdioServerTransport } from "../../tests/e2e/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js";
import { ListToolsRequestSchema } from "../../tests/e2e/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js";

const tools = JSON.parse(readFileSync(process.argv[2], "utf8"));
const server = new Server({ name: "reference", version: "1.0.0" }, { capabilities: { tools: { listChanged: true } } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
await server.connect(new StdioServerTransport());
