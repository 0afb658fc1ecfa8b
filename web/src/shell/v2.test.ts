import { describe, expect, it } from "vitest";
import { connectionLabel, mcpServerAddress, production } from "../tier";
import { entryLabel, navModel, type NavInput } from "./v2";

const base: NavInput = { counts: { all: 2 }, categories: [], waiting: 0, terminal: false, breach: null, attention: 1, favourites: 0 };
const entries = (input: Partial<NavInput> = {}) => navModel({ ...base, ...input }).flatMap((g) => g.entries);

describe("the new layout's navigation", () => {
  it("groups its entries in order, with their labels for assistive technology", () => {
    const groups = navModel(base);
    expect(groups.map((g) => g.label)).toEqual([null, "Zuzid", "Connect", "Security", "Account"]);
    expect(entries().map(entryLabel)).toEqual([
      "Home",
      "All items, 2",
      "Favourites, 0",
      "Sharing — opens on the web",
      "AI agents & MCP",
      "Devices & browsers — opens on the web",
      "Health & audit, 1",
      "Activity — opens on the web",
      "Settings",
      "Trash — opens on the web",
    ]);
  });

  it.each([
    [{ terminal: true }, "terminal", "Terminal"],
    [{ waiting: 3 }, "agents", "AI agents & MCP, 3"],
    [{ breach: true }, "breach", "Breach monitor, On"],
    [{ breach: false }, "breach", "Breach monitor, Off"],
  ] as Array<[Partial<NavInput>, string, string]>)("%j shows %s", (input, key, label) => {
    const entry = entries(input).find((e) => e.key === key);
    expect(entry && entryLabel(entry)).toBe(label);
  });

  it("lists a category when no kinds are served, when it is served, or when it has items", () => {
    const categories = [
      { kind: "login", label: "Logins", count: 0 },
      { kind: "server", label: "Servers", count: 4 },
    ];
    const keys = (served?: string[]) => entries({ categories, served }).map((e) => e.key).filter((k) => k.startsWith("type:"));
    expect(keys()).toEqual(["type:login", "type:server"]);
    expect(keys(["identity"])).toEqual(["type:server"]);
    expect(keys(["login"])).toEqual(["type:login", "type:server"]);
  });
});

describe("the tier", () => {
  it.each([
    ["https://tavlin.ai/mcp/other", "https://tavlin.ai/mcp/other"],
    ["https://vault.tavlin.ai/mcp", "https://vault.tavlin.ai/mcp"],
    ["https://tavlin.ai/mcp?x=1", production.mcpServer],
    ["https://tavlin.ai/mcp#f", production.mcpServer],
    ["http://tavlin.ai/mcp", production.mcpServer],
    ["https://elsewhere.example/mcp", production.mcpServer],
    [42, production.mcpServer],
  ])("the MCP address for %j is %s", (served, want) => expect(mcpServerAddress(production, served)).toBe(want));

  it("labels a connection by its tier", () => {
    expect(connectionLabel("https://api.tavlin.ai")).toBe("Connected to: Production");
    expect(connectionLabel("https://elsewhere.example")).toBe("Not connected");
  });
});
