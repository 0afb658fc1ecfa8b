import "./style.css";
import { NativeClient, nativeClient } from "./native";

function element(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no element ${id}`);
  return found;
}

function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// A note for whoever reads the log later (a desktop test waits for the "page ready" one); a note
// that cannot be written never disturbs the page.
function note(client: NativeClient, line: string): void {
  client.diagLog(line).catch(() => undefined);
}

async function start(): Promise<void> {
  const status = element("status");
  let client: NativeClient | undefined;
  try {
    client = nativeClient();
    const platform = await client.platformTarget();
    element("platform-name").textContent = platform.name;
    element("platform-target").textContent = platform.target;
    element("platform-version").textContent = platform.version;
    element("platform").hidden = false;
    status.textContent = "";
    note(client, `page ready ${platform.target}`);
  } catch (error) {
    status.textContent = failureText(error);
    if (client) note(client, `page start failed: ${failureText(error)}`);
  }
}

void start();
