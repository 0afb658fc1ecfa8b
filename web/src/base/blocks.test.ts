// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { notice, Overlays, ShownSecrets } from "./blocks";
import { VaultApiError } from "./errors";

function overlays() {
  let now = 1_000_000;
  const clock = () => now;
  const secrets = new ShownSecrets(clock);
  const parts = [document.createElement("div"), document.createElement("div"), document.createElement("div")];
  return { o: new Overlays(clock, secrets, parts[0], parts[1], parts[2]), toast: parts[0], sheet: parts[1], secrets, advance: (ms: number) => (now += ms) };
}

describe("the toast", () => {
  it("counts the clipboard down, then says it is cleared for 3 s", () => {
    const { o, toast, advance, secrets } = overlays();
    o.toast = { model: { kind: "clip", what: "password", left: 75, fraction: 1 }, deadline: null };
    o.drawToast();
    expect(toast.querySelector("[data-clip]")!.textContent).toBe("1:15");
    o.clipboardToast("password");
    expect(secrets.what()).toEqual(["clipboard"]);
    expect(toast.textContent).toBe("Copied the password — the clipboard clears in 30 s");
    advance(12_000);
    o.tickToast();
    expect(toast.querySelector("[data-clip]")!.textContent).toBe("18 s");
    advance(18_000);
    o.tickToast();
    expect(toast.textContent).toBe("Clipboard cleared.");
    advance(3_000);
    o.tickToast();
    expect(toast.hidden).toBe(true);
  });

  it("shows the lock icon for an ok info toast and hides it when its time is over", () => {
    const { o, toast, advance } = overlays();
    o.showToast({ kind: "info", text: "Locked.", tone: "ok" });
    expect(toast.querySelector("svg path")).not.toBeNull();
    expect(toast.textContent).toBe("Locked.");
    advance(4_000);
    o.tickToast();
    expect(toast.hidden).toBe(true);
  });
});

describe("secrets on screen", () => {
  it("reports holds in the fixed order until they end", () => {
    let now = 0;
    const s = new ShownSecrets(() => now);
    s.hold("code");
    s.holdFor("card", 10);
    expect(s.what()).toEqual(["card", "code"]);
    now = 10_000;
    expect(s.what()).toEqual(["code"]);
    s.release("code");
    expect(s.shown()).toBe(false);
  });
});

describe("asking the phone", () => {
  it("turns a decline into the refused notice; Close resolves with none", async () => {
    const { o, sheet } = overlays();
    const asked = o.askPhone("Unlock", "why", async (show) => {
      show("42", "Tap this number on your Tavlin Authenticator.");
      throw new VaultApiError("approval_declined", "no", 403);
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(sheet.textContent).toContain("Refused on your phone");
    const buttons = [...sheet.querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons).toEqual(["Try again", "Close"]);
    (sheet.querySelectorAll("button")[1] as HTMLButtonElement).click();
    expect(await asked).toBeNull();
    expect(sheet.hidden).toBe(true);
  });

  it("shows the number while waiting and resolves with the run's value", async () => {
    const { o, sheet } = overlays();
    let finish: (v: string) => void = () => undefined;
    const asked = o.askPhone("Unlock", "", (show) => {
      show("17", "Tap this number on your Tavlin Authenticator.");
      return new Promise<string>((r) => (finish = r));
    });
    expect(sheet.querySelector("[aria-label='The number is 17']")).not.toBeNull();
    expect(sheet.textContent).toContain("Waiting for your phone…");
    finish("session");
    expect(await asked).toBe("session");
  });
});

describe("a notice", () => {
  it("sets its title apart from the text after it, so the two never read as one", () => {
    const n = notice("neutral", "info", "No servers yet", "Servers you may ssh to are listed here.");
    const title = n.querySelector(".noticetitle")!;
    expect(title.textContent).toBe("No servers yet");
    expect(title.parentElement!.className).toBe("noticebody");
    expect(title.nextSibling!.textContent).toBe("Servers you may ssh to are listed here.");
    expect(notice("danger", "alert", null, "Plain.").querySelector(".noticetitle")).toBeNull();
  });
});
