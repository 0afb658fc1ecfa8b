import { describe, expect, it } from "vitest";
import { VaultApiError } from "../base/errors";
import { fakeHost } from "./fake_host";
import { keepHereRefusal, keepHereText, keepOnlyHere, moveToVault, moveToVaultOffer, moveHere, type VaultItem } from "./moves";

const settings = { file_store: "file_manager", attachments: { max_bytes: 10_000_000, per_item: 20 } };
const b64 = (n: number) => btoa("x".repeat(n));

// A device item with two files, opened as the native side answers it.
const opened = {
  id: "local-1",
  item_type: "login",
  title: "Router",
  fields: { username: "admin" },
  secrets: { password: "pw" },
  files: [
    { id: "f1", name: "a.bin", size: 3000 },
    { id: "f2", name: "x.bin", size: 10 },
  ],
};

function toVault(over: { native?: Record<string, unknown>; client?: Record<string, unknown> } = {}) {
  return fakeHost(
    {
      localItemOpen: opened,
      localFileExport: (_item: unknown, file: unknown) => (file === "f1" ? { name: "a.bin", size: 3000, content: b64(3000) } : { name: "x.bin", size: 10, content: b64(10) }),
      localItemDelete: null,
      ...over.native,
    },
    {
      createItem: { item: { id: "v-9" } },
      attachFile: (_id: unknown, _s: unknown, name: unknown, content: unknown) => ({ id: `att-${name}`, file_name: name, size_bytes: atob(String(content)).length }),
      trashItem: { ok: true },
      ...over.client,
    },
    settings,
  );
}

describe("moving a device item to the vault", () => {
  it("creates it with every field, attaches each file and then deletes the device item", async () => {
    const f = toVault();
    await moveToVault(f.host, "local-1");
    expect(f.calls.filter((c) => !c.startsWith("refresh"))).toEqual([
      "localItemOpen local-1",
      'api.createItem {"item_type":"login","title":"Router","fields":{"username":"admin","password":"pw"},"session":"s-1"}',
      "localFileExport local-1 f1 10000000",
      `api.attachFile v-9 s-1 a.bin ${b64(3000)}`,
      "localFileExport local-1 f2 10000000",
      `api.attachFile v-9 s-1 x.bin ${b64(10)}`,
      "localItemDelete local-1",
    ]);
    expect(f.toasts).toEqual(["Moved to File Manager: it and its files are in your vault now, and no longer only on this computer."]);
  });

  it("undoes the vault copy on each failing step and keeps the device item", async () => {
    const cases: Array<[string, Parameters<typeof toVault>[0], string, boolean]> = [
      ["the vault refuses the item", { client: { createItem: new VaultApiError("http_500", "down", 500) } }, "http_500: down", false],
      ["an export comes back short", { native: { localFileExport: { name: "a.bin", size: 2999, content: b64(2999) } } }, "a.bin did not arrive whole. Nothing was moved.", true],
      ["an export's content is short", { native: { localFileExport: { name: "a.bin", size: 3000, content: b64(2000) } } }, "a.bin did not arrive whole. Nothing was moved.", true],
      [
        "a size changed on the way",
        { client: { attachFile: (_i: unknown, _s: unknown, name: unknown) => ({ id: "a", file_name: name, size_bytes: name === "x.bin" ? 11 : 3000 }) } },
        "x.bin did not arrive whole. Nothing was moved.",
        true,
      ],
      ["an upload fails", { client: { attachFile: new VaultApiError("too_large", "too large", 413) } }, "too_large: too large", true],
    ];
    for (const [name, over, message, trashed] of cases) {
      const f = toVault(over);
      await expect(moveToVault(f.host, "local-1"), name).rejects.toThrow(message);
      expect(f.calls.includes("api.trashItem v-9 s-1"), name).toBe(trashed);
      expect(f.calls.some((c) => c.startsWith("localItemDelete")), name).toBe(false);
    }
  });

  it("asks to confirm a card's security code and locks on a step-up demand", async () => {
    const card = { ...opened, item_type: "payment_card", title: "Travel card", secrets: { cvv: "123" }, files: [] };
    const f = toVault({ native: { localItemOpen: card }, client: { createItem: { approval_required: true, approval_id: "ap-1", display_number: 42 }, again: { item: { id: "v-2" } } } });
    await moveToVault(f.host, "local-1");
    expect(f.calls).toContain("phone Store the security code — Travel card");
    expect(f.calls.find((c) => c.startsWith("api.again"))).toContain('"approval_id":"ap-1"');
    expect(f.calls.find((c) => c.startsWith("api.createItem"))).toContain('"confirm_store_cvv":true');
    const g = toVault({ native: { localItemOpen: card }, client: { createItem: new VaultApiError("step_up_required", "again", 403) } });
    await expect(moveToVault(g.host, "local-1")).rejects.toThrow("step_up_required");
    expect(g.calls).toContain("lockWindow");
  });

  it("offers the file store only when the vault takes files", () => {
    expect(moveToVaultOffer(settings, { item_type: "login", files: [] })).toEqual({ label: "Move to Sync", disabled: null });
    expect(moveToVaultOffer({}, { item_type: "document", files: [] })).toEqual({
      label: "Move to Tavlin (encrypted)",
      disabled: "Not available yet: this computer cannot send files to Tavlin (encrypted) yet. It stays here, sealed.",
    });
  });
});

const vaultItem: VaultItem = {
  id: "v-1",
  item_type: "login",
  title: "GitHub",
  fields: { username: "ana" },
  secret_fields_set: ["password"],
  vault: { kind: "personal" },
  attachment_count: 2,
};

function toHere(over: { native?: Record<string, unknown>; client?: Record<string, unknown> } = {}) {
  return fakeHost(
    {
      localItemSave: { id: "local-7" },
      localFileAddBytes: (_i: unknown, name: unknown) =>
        name === "b.txt"
          ? {
              files: [
                { id: "1", name: "a.txt", size: 3 },
                { id: "2", name: "b.txt", size: 6 },
              ],
            }
          : { files: [{ id: "1", name: "a.txt", size: 3 }] },
      localItemDelete: null,
      ...over.native,
    },
    {
      revealField: { value: "s3cret" },
      itemFiles: [
        { id: "at1", file_name: "a.txt", size_bytes: 3 },
        { id: "at2", file_name: "b.txt", size_bytes: 6 },
      ],
      fileApprove: { approval_id: "ap-9", display_number: 7 },
      downloadFile: (_i: unknown, a: unknown) =>
        a === "at1" ? { attachment_id: "at1", file_name: "a.txt", content_base64: b64(3), size_bytes: 3 } : { attachment_id: "at2", file_name: "b.txt", content_base64: b64(6), size_bytes: 6 },
      trashItem: { ok: true },
      ...over.client,
    },
    settings,
  );
}

describe("keeping a vault item only on this computer", () => {
  it("reveals, saves here, brings the files over with one approval, then trashes the vault item", async () => {
    const f = toHere();
    await moveHere(f.host, vaultItem);
    expect(f.calls).toEqual([
      'api.revealField {"session":"s-1","item_id":"v-1","field":"password"}',
      'localItemSave {"item_type":"login","title":"GitHub","fields":{"username":"ana"},"secrets":{"password":"s3cret"}}',
      "api.itemFiles v-1",
      "phone Keep only on this computer — GitHub",
      "api.fileApprove v-1 at1 s-1",
      "api.downloadFile v-1 at1 s-1 ap-9",
      "api.downloadFile v-1 at2 s-1 ap-9",
      `localFileAddBytes local-7 a.txt ${b64(3)}`,
      `localFileAddBytes local-7 b.txt ${b64(6)}`,
      "api.trashItem v-1 s-1",
    ]);
  });

  it("deletes the device copy when a later step fails, and leaves the vault item", async () => {
    const one = { ...vaultItem, attachment_count: 3 };
    const cases: Array<[string, VaultItem, Parameters<typeof toHere>[0], boolean, string]> = [
      ["the approval is cancelled", vaultItem, {}, false, "Cancelled. Nothing was moved."],
      ["fewer files arrive", one, {}, true, "This item has 3 files and 2 arrived. Nothing was moved."],
      ["a file is cut short", vaultItem, { client: { downloadFile: { file_name: "b.txt", content_base64: b64(5), size_bytes: 6 } } }, true, "A file did not arrive whole. Nothing was moved."],
      ["adding a file fails", vaultItem, { native: { localFileAddBytes: new Error("A file is at most 50 MB.") } }, true, "A file is at most 50 MB."],
      ["the trash refuses", vaultItem, { client: { trashItem: new VaultApiError("http_500", "down", 500) } }, true, "http_500: down"],
    ];
    for (const [name, item, over, phone, message] of cases) {
      const f = toHere(over);
      f.phoneAnswers.yes = phone;
      await expect(moveHere(f.host, item), name).rejects.toThrow(message);
      expect(f.calls, name).toContain("localItemDelete local-7");
    }
    const failedReveal = toHere({ client: { revealField: new VaultApiError("http_500", "down", 500) } });
    await expect(moveHere(failedReveal.host, vaultItem)).rejects.toThrow("down");
    expect(failedReveal.calls.some((c) => c.startsWith("localItemSave") || c.startsWith("api.trashItem"))).toBe(false);
  });

  it("refuses what a computer may not keep, naming the field", () => {
    const hint = "Keep it in Sync, and under “Available on” choose devices → “Only the devices I choose” with this computer.";
    const cases: Array<[Partial<VaultItem>, string | null]> = [
      [{ secret_fields_set: ["password", "totp"] }, `This item holds a field (totp) that a computer never receives, so it cannot be kept only here. ${hint}`],
      [{ item_type: "server", secret_fields_set: [] }, `This item holds a field (server) that a computer never receives, so it cannot be kept only here. ${hint}`],
      [{ item_type: "payment_card", secret_fields_set: ["cvv"] }, `This item holds a field (cvv) that a computer never receives, so it cannot be kept only here. ${hint}`],
      [{ vault: { kind: "organization" } }, `Only your own items can be kept only on this computer. ${hint}`],
      [{ vault: undefined }, null],
      [{ item_type: "identity", secret_fields_set: ["email", "country"] }, null],
    ];
    for (const [over, text] of cases) expect(keepHereRefusal({ ...vaultItem, ...over }), JSON.stringify(over)).toBe(text);
  });

  it("asks first, says what moves, and tells the refusal", async () => {
    expect(keepHereText(1)).toMatch(/ Its file is copied here first — your phone asks once\.$/);
    expect(keepHereText(2)).toMatch(/ Its 2 files are copied here first — your phone asks once\.$/);
    const f = toHere();
    expect(await keepOnlyHere(f.host, vaultItem, false)).toBe(false);
    expect(f.confirms).toEqual(["This item has files"]);
    const g = toHere();
    g.confirmAnswer.yes = false;
    expect(await keepOnlyHere(g.host, vaultItem, true)).toBe(false);
    expect(g.calls).toEqual([]);
    const h = toHere();
    expect(await keepOnlyHere(h.host, { ...vaultItem, secret_fields_set: ["totp"] }, true)).toBe(false);
    expect(h.toasts[0]).toContain("This item holds a field (totp)");
    const ok = toHere();
    expect(await keepOnlyHere(ok.host, vaultItem, true)).toBe(true);
    expect(ok.toasts).toEqual(["Kept only on this computer: it left your vault (restore it from the trash on the web) and your other devices."]);
  });
});
