import { describe, expect, it } from "vitest";
import { VaultApiError } from "./errors";
import { production } from "./tier";
import { endSentence, hostTrustFailure, hostTrustNote, PairingError, pairFailureView, sayError, splitFailure, terminalOpenFailure } from "./wording";

describe("the shared rules", () => {
  it.each([
    ["vault_locked: Unlock first ", { code: "vault_locked", message: "Unlock first" }],
    ["Vault_locked: Unlock first", { code: "", message: "Vault_locked: Unlock first" }],
    ["  plain words  ", { code: "", message: "plain words" }],
  ])("splitFailure(%j)", (text, want) => {
    expect(splitFailure(text)).toEqual(want);
    expect(splitFailure(new Error(text))).toEqual(want);
  });

  it.each([
    ["Done", "Done."],
    ["Done?", "Done?"],
    ["", ""],
  ])("endSentence(%j)", (text, want) => expect(endSentence(text)).toBe(want));

  it.each([
    [new VaultApiError("http_404", "gone", 404), "Favourites", "Favourites is not available from your vault yet."],
    [new VaultApiError("field_not_served_here", "x", 400), undefined, "That is not available from your vault yet."],
    [new VaultApiError("locked_out", "", 403), undefined, "Corvane refused the request."],
    [new VaultApiError("locked_out", "Ask your admin.", 403), undefined, "Ask your admin."],
    [
      new VaultApiError("workspace_isolation", "x", 409),
      undefined,
      "Personal and each organisation are separate workspaces. An item stays in the one it was made in — create a new item there instead.",
    ],
    [new TypeError("Failed to fetch"), undefined, "Could not reach Tavlin. Check your connection and try again."],
    [new Error("own words"), undefined, "own words"],
    [{ code: "x" }, undefined, "Something went wrong."],
  ])("sayError %#", (failure, subject, want) => expect(sayError(failure, subject)).toBe(want));
});

describe("the tables", () => {
  it("host-trust failures carry their code, or show a plain text alone", () => {
    expect(hostTrustFailure("approval_timed_out: late", "web-1")).toMatch(/ \(approval_timed_out\)$/);
    expect(hostTrustFailure("the disk is full", "web-1")).toBe("the disk is full");
    expect(hostTrustFailure("", "web-1")).toBe("Tavlin Zuzid could not change web-1. (unknown)");
    expect(hostTrustFailure("odd_code: it broke", null)).toBe("Tavlin Zuzid could not change the server: it broke. (odd_code)");
  });

  it.each([
    ["[2001:db8::1]:2222", "for 2001:db8::1 port 2222,", "ssh -p 2222 2001:db8::1,"],
    ["web-1.example.com", "for web-1.example.com port 22,", "ssh -p 22 web-1.example.com,"],
  ])("the host-key sentence names %s", (host, names, command) => {
    const note = hostTrustNote("host_key_unknown", host);
    expect(note).toContain(names);
    expect(note).toContain(command);
  });

  it.each(["web-1:99999", "2001:db8::1", "-bad-.example"])("the plain note for %s", (host) => {
    expect(hostTrustNote("host_key_unknown", host)).toMatch(/^This computer has no record of the server's host key, so nothing was sent\./);
  });

  it("an unknown reason changes nothing", () => expect(hostTrustNote("whatever")).toBe("Nothing changed on the server."));

  it.each([
    [new PairingError("registration", "http_404", "no"), "Desktop sign-in isn’t switched on for this Tavlin server yet."],
    [new PairingError("token", "network", "offline"), "Can’t reach api.tavlin.ai."],
    [new PairingError("commit", "io", "disk full"), "This computer couldn’t save the connection."],
    [new Error("boom"), "Connecting this computer stopped."],
  ])("pairing failure view %#", (failure, title) => {
    const view = pairFailureView(failure, production);
    expect(view.title).toBe(title);
    expect(view.server).toBe("api.tavlin.ai");
  });

  // The step's own name is the diagnostic log's; the person reads where it stopped in words.
  it.each([
    [new PairingError("discovery", "http_500", "Corvane did not describe its sign-in."), "Stopped while asking the server how to sign in."],
    [new PairingError("key", "error", "Your keyring is locked."), "Stopped while making this computer’s key."],
    [new PairingError("confirm", "approval_timed_out", "No answer."), "Stopped while waiting for your phone."],
    [new Error("boom"), "Stopped while connecting."],
  ])("where pairing stopped %#", (failure, where) => {
    const view = pairFailureView(failure, production);
    expect(view.where).toBe(where);
  });

  it("a key the keyring would not keep is titled as such, with the core's words as the detail", () => {
    const said = "No keyring answered on this computer, so Tavlin Zuzid can’t keep this computer’s key.";
    const view = pairFailureView(new PairingError("key", "error", said), production);
    expect(view).toMatchObject({ title: "This computer couldn’t make its key.", detail: said, step: "key" });
  });

  it.each([
    ["vault_locked: no", "Unlock your vault to open a terminal."],
    ["odd_code: its own words", "its own words"],
    ["No code at all", "No code at all"],
  ])("terminal-open %j", (failure, want) => expect(terminalOpenFailure(failure)).toBe(want));
});
