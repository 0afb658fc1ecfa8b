// Command lines and install links that carry this computer's executable path. A path made only
// of characters no shell treats specially is shown as it is; any other is put in double quotes
// with the four characters a shell still reads inside them escaped.
export const serverName = "tavlin-vault";

const plainPath = /^[A-Za-z0-9_./:@%+=-]+$/;

export function shellQuote(path: string): string {
  if (plainPath.test(path)) return path;
  return `"${path.replace(/["$`\\]/g, (c) => `\\${c}`)}"`;
}

export interface CommandLine {
  label: string;
  what: string;
  line: string;
}

export function claudeCodeLine(exe: string): string {
  return `claude mcp add ${serverName} -- ${shellQuote(exe)} mcp`;
}

export function claudeCodeInternetLine(address: string): string {
  return `claude mcp add --transport http ${serverName} ${address}`;
}

// The lines the agent-tools card offers; ssh and git signing only where servers are offered.
export function commandLines(exe: string, serversOffered: boolean): CommandLine[] {
  const q = shellQuote(exe);
  const lines: CommandLine[] = [{ label: "Claude Code (MCP)", what: "Claude Code command", line: claudeCodeLine(exe) }];
  if (serversOffered) {
    lines.push({ label: "SSH with a key in your vault", what: "SSH command", line: `${q} ssh --host HOST -- ssh USER@HOST` });
    lines.push({ label: "Sign git commits", what: "git signing command", line: `${q} ssh --sshsig -- git commit -S -m "message"` });
  }
  lines.push({ label: "Your signing keys", what: "signing keys command", line: `${q} sign --list` });
  return lines;
}

function base64Utf8(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export interface InstallLink {
  app: "Cursor" | "VS Code";
  href: string;
}

// With the executable known the editors run it on this computer; otherwise they reach the MCP
// server over the internet. encodeURIComponent sends a Base64 "+" as "%2B": a "+" left as it is
// would be read back as a blank.
export function installLinks(exe: string | null, address: string | null): InstallLink[] {
  let cursor: unknown;
  let vscode: unknown;
  if (exe) {
    cursor = { command: exe, args: ["mcp"] };
    vscode = { name: serverName, type: "stdio", command: exe, args: ["mcp"] };
  } else if (address) {
    cursor = { url: address };
    vscode = { name: serverName, type: "http", url: address };
  } else {
    return [];
  }
  return [
    {
      app: "Cursor",
      href: `cursor://anysphere.cursor-deeplink/mcp/install?name=${encodeURIComponent(serverName)}&config=${encodeURIComponent(base64Utf8(JSON.stringify(cursor)))}`,
    },
    { app: "VS Code", href: `vscode:mcp/install?${encodeURIComponent(JSON.stringify(vscode))}` },
  ];
}

// The entry to paste by hand when a Claude application could not be changed.
export function claudeFallback(kind: string, exe: string | null): string {
  if (kind === "code") return claudeCodeLine(exe ?? "tavlin-vault");
  return JSON.stringify({ [serverName]: { command: exe ?? "tavlin-vault", args: ["mcp"] } }, null, 2);
}

// Lists of two or more: ", " between, the last with the given word.
export function joinWords(words: string[], last: "or" | "and"): string {
  if (words.length <= 1) return words.join("");
  return `${words.slice(0, -1).join(", ")} ${last} ${words[words.length - 1]}`;
}
