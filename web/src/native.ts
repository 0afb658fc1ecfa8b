// The page's one way to the native side: the object the desktop shell injects into the page
// before any script of ours runs. Commands go out by name with a JSON arguments object and come
// back as a promise; a failure rejects with the native side's text.

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown> | null): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    tavlinShell?: ShellBridge;
  }
}

export interface PlatformTarget {
  target: string;
  name: string;
  version: string;
}

export const outsideTheApp = "Tavlin Zuzid runs inside its desktop app.";

export class NativeClient {
  readonly #shell: ShellBridge;

  constructor(shell: ShellBridge) {
    this.#shell = shell;
  }

  async platformTarget(): Promise<PlatformTarget> {
    const answer = await this.#shell.invoke("platform_target");
    if (!isPlatformTarget(answer)) throw new Error("The app answered in a shape this window does not read.");
    return answer;
  }

  // One line into the app's diagnostic log; the native side keeps only a few plain characters.
  async diagLog(line: string): Promise<void> {
    await this.#shell.invoke("diag_log", { line });
  }
}

function isPlatformTarget(value: unknown): value is PlatformTarget {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.target === "string" && typeof v.name === "string" && typeof v.version === "string";
}

export function nativeClient(shell: ShellBridge | undefined = window.tavlinShell): NativeClient {
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    throw new Error(outsideTheApp);
  }
  return new NativeClient(shell);
}
