// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { ShellBridge } from "./base/native";

// The page's entry as the window runs it, over a shell that holds back the answers it is asked
// for until the test lets them go, and records every ask.
describe("the page's entry", () => {
  it("asks the platform, the device and the biometric status before any of them answers", async () => {
    const record: string[] = [];
    const held: Array<() => void> = [];
    const answers: Record<string, unknown> = {
      platform_target: { target: "linux-x86_64-deb", name: "desk", version: "0.9.22" },
      state_get: null,
      biometric_status: { available: false, kind: "none", reason: "" },
    };
    const shell: ShellBridge = {
      invoke: (command) => {
        record.push(command);
        if (!(command in answers)) return Promise.reject(`command ${command} not found`);
        return new Promise((done) => held.push(() => done(answers[command])));
      },
      listen: async () => () => undefined,
    };
    window.tavlinShell = shell;
    document.body.innerHTML = '<div id="app" class="win"></div>';
    await import("./main");
    await new Promise((r) => setTimeout(r, 0));
    expect(record).toEqual(["platform_target", "state_get", "biometric_status"]);
    // Then the welcome screen of a fresh computer, as before.
    for (let i = 0; i < 20 && !document.querySelector(".welcome"); i++) {
      for (const answer of held.splice(0)) answer();
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(document.querySelector(".welcome")?.textContent).toContain("Version 0.9.22");
  });
});
