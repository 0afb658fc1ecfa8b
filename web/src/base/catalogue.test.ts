import { describe, expect, it } from "vitest";
import { durationText, pageText, refusalReasonText, shellText, TextCatalogue, unavailableText } from "./catalogue";

describe("the text catalogue", () => {
  it("carries the keys the desktop page asks for, each a dotted key", () => {
    const keys = Object.keys(TextCatalogue);
    expect(keys).toHaveLength(138);
    for (const key of keys) expect(key).toMatch(/^[a-z0-9_]+(\.[a-z0-9_]+)+$/);
  });

  it("fills placeholders by each rule", () => {
    expect(pageText("account.agents.add_to")).toBe("Add to {app}");
    expect(pageText("account.agents.add_to", { app: "" })).toBe("Add to ");
    expect(shellText("account.vault.v2.waiting.some", { count: "3" })).toBe("3 waiting for you");
    expect(shellText("account.vault.v2.waiting.some")).toBe("{count} waiting for you");
    expect(shellText("account.vault.v2.waiting.some", { count: null })).toBe("{count} waiting for you");
    expect(() => shellText("account.agents.add_to")).toThrow();
  });

  it("maps codes to texts", () => {
    expect(refusalReasonText("needs_bridge")).toBe(refusalReasonText("hosted_client"));
    expect(refusalReasonText("item_type", "Corvane's own sentence.")).toBe("Corvane's own sentence.");
    expect(refusalReasonText("plaintext_refused", "Corvane's own sentence.")).toBe(pageText("account.consent.why.plaintext_refused"));
    expect(refusalReasonText(undefined)).toBe("Not offered for this item.");
    expect(durationText(14)).toBe("14");
    expect(durationText(null)).toBe("Until I stop it");
    expect(unavailableText("odd", "Corvane says so.")).toBe("Corvane says so.");
  });
});
