import "./style.css";
import { nativeClient } from "./native";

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

async function start(): Promise<void> {
  const status = element("status");
  try {
    const platform = await nativeClient().platformTarget();
    element("platform-name").textContent = platform.name;
    element("platform-target").textContent = platform.target;
    element("platform-version").textContent = platform.version;
    element("platform").hidden = false;
    status.textContent = "";
  } catch (error) {
    status.textContent = failureText(error);
  }
}

void start();
