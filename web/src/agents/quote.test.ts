import { describe, expect, it } from "vitest";
import { readAgentTools } from "../base/native";
import { commandLines, installLinks, joinWords, shellQuote } from "./quote";

describe("shell quoting of the executable path", () => {
  it.each([
    ["/usr/bin/tavlin-vault", "/usr/bin/tavlin-vault"],
    ["/opt/Tavlin Zuzid/tavlin-vault", '"/opt/Tavlin Zuzid/tavlin-vault"'],
    ["/opt/a$b/tavlin-vault", '"/opt/a\\$b/tavlin-vault"'],
    ['/opt/say"hi"/x', '"/opt/say\\"hi\\"/x"'],
    ["/opt/back`tick\\/x", '"/opt/back\\`tick\\\\/x"'],
    ["/home/u/a+b=c@d:e%f", "/home/u/a+b=c@d:e%f"],
  ])("%s → %s", (path, quoted) => {
    expect(shellQuote(path)).toBe(quoted);
  });

  it("puts the quoted path in every command line, and drops ssh and git where servers are not offered", () => {
    const lines = commandLines("/opt/Tavlin Zuzid/tavlin-vault", true).map((c) => c.line);
    expect(lines).toEqual([
      'claude mcp add tavlin-vault -- "/opt/Tavlin Zuzid/tavlin-vault" mcp',
      '"/opt/Tavlin Zuzid/tavlin-vault" ssh --host HOST -- ssh USER@HOST',
      '"/opt/Tavlin Zuzid/tavlin-vault" ssh --sshsig -- git commit -S -m "message"',
      '"/opt/Tavlin Zuzid/tavlin-vault" sign --list',
    ]);
    expect(commandLines("/x", false).map((c) => c.label)).toEqual(["Claude Code (MCP)", "Your signing keys"]);
  });
});

describe("install links", () => {
  it("builds Cursor's link as btoa and encodeURIComponent do by hand", () => {
    const [cursor, vscode] = installLinks("/usr/bin/tavlin-vault", null);
    const config = encodeURIComponent(btoa(JSON.stringify({ command: "/usr/bin/tavlin-vault", args: ["mcp"] })));
    expect(cursor.href).toBe(`cursor://anysphere.cursor-deeplink/mcp/install?name=tavlin-vault&config=${config}`);
    expect(vscode.href).toBe(
      `vscode:mcp/install?${encodeURIComponent(JSON.stringify({ name: "tavlin-vault", type: "stdio", command: "/usr/bin/tavlin-vault", args: ["mcp"] }))}`,
    );
  });

  it("sends a Base64 '+' as %2B, and the config decodes back whole", () => {
    // "~>" encodes to Base64 holding "+"; search for a path whose config has one.
    const exe = Array.from({ length: 64 }, (_, i) => `/opt/t${"~".repeat(i)}/v`).find((p) => btoa(JSON.stringify({ command: p, args: ["mcp"] })).includes("+"))!;
    const href = installLinks(exe, null)[0].href;
    const config = href.split("config=")[1];
    expect(config).toContain("%2B");
    expect(config).not.toContain("+");
    expect(JSON.parse(atob(decodeURIComponent(config)))).toEqual({ command: exe, args: ["mcp"] });
  });

  it("falls back to the MCP address, and offers nothing with neither", () => {
    const [cursor, vscode] = installLinks(null, "https://console.example/mcp/credentials");
    expect(JSON.parse(atob(decodeURIComponent(cursor.href.split("config=")[1])))).toEqual({ url: "https://console.example/mcp/credentials" });
    expect(JSON.parse(decodeURIComponent(vscode.href.split("?")[1]))).toEqual({ name: "tavlin-vault", type: "http", url: "https://console.example/mcp/credentials" });
    expect(installLinks(null, null)).toEqual([]);
  });
});

describe("word lists", () => {
  it.each([
    [[], "or", ""],
    [["a"], "or", "a"],
    [["a", "b"], "and", "a and b"],
    [["a", "b", "c"], "or", "a, b or c"],
  ] as const)("%j %s → %s", (words, last, out) => {
    expect(joinWords([...words], last)).toBe(out);
  });
});

describe("the agent-tools answer", () => {
  it("reads the core's null lost sign-in as none", () => {
    const s = readAgentTools({ on: true, binary: "/x", kept_in: "keychain", browser: null, revoke_lost: null });
    expect(s.revoke_lost).toBeUndefined();
    expect(() => readAgentTools({ on: true, binary: "/x", kept_in: "keychain", revoke_lost: 3 })).toThrow();
  });
});
