// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { VaultApiError } from "../base/errors";
import { fakeHost } from "./fake_host";
import {
  addDeviceFiles,
  availableOnText,
  deviceFileLimit,
  DeviceChooser,
  filesDropped,
  joinPending,
  KeepCopies,
  placeChoices,
  sendFilesToVault,
  sizeText,
  syncCopies,
  uploadLimit,
  VaultFiles,
  withinDeviceLimit,
} from "./files";

const settings = { file_store: "file_manager", attachments: { max_bytes: 1000, per_item: 5 }, documents: { max_file_bytes: 2000 } };
const mb = 1024 * 1024;

describe("sizes and limits", () => {
  it("words sizes", () => {
    const cases: Array<[number, string]> = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1024, "1 KB"],
      [1536, "2 KB"],
      [mb - 1, "1024 KB"],
      [mb, "1.0 MB"],
      [4.5 * mb, "4.5 MB"],
      [10 * mb, "10 MB"],
      [37.6 * mb, "38 MB"],
      [-1, ""],
      [Number.NaN, ""],
    ];
    for (const [n, text] of cases) expect(sizeText(n), String(n)).toBe(text);
  });

  it("keeps 50 MB on this computer and refuses a byte more by name", () => {
    expect(deviceFileLimit).toBe(52_428_800);
    const files = [
      { token: "t1", name: "small.txt", size: 1024 },
      { token: "t2", name: "edge.bin", size: 52_428_800 },
      { token: "t3", name: "big.bin", size: 60 * mb },
      { token: "t4", name: "huge.iso", size: 52_428_801 },
    ];
    const { kept, refused } = withinDeviceLimit(files);
    expect(kept.map((f) => f.name)).toEqual(["small.txt", "edge.bin"]);
    expect(refused).toBe("big.bin, huge.iso: a file is at most 50 MB.");
  });

  it("takes files into the vault only when its settings say so", () => {
    const cases: Array<[Record<string, unknown>, string, number | null]> = [
      [settings, "login", 1000],
      [settings, "document", 2000],
      [{ attachments: { max_bytes: 1000, per_item: 5 } }, "document", null],
      [{ attachments: { max_bytes: 1000, per_item: 0 } }, "login", null],
      [{}, "login", null],
    ];
    for (const [s, type, limit] of cases) expect(uploadLimit(s, type), `${type} ${JSON.stringify(s)}`).toBe(limit);
    expect(placeChoices(settings, "login", true).preset).toBe("synced");
    const off = placeChoices({}, "login", false);
    expect(off.preset).toBe("device");
    expect(off.choices.map((c) => [c.label, c.available, c.why])).toEqual([
      ["Only on this device", false, "This build cannot keep files on this computer."],
      ["This device and Tavlin (encrypted)", false, "Not available yet"],
      ["Only in Tavlin (encrypted)", false, "Not available yet"],
    ]);
  });
});

describe("files of a new item", () => {
  it("leaves a 60 MB drop out, keeps the others and brings the place choice", () => {
    const dropped = [
      { token: "a", name: "big.bin", size: 60 * mb },
      { token: "b", name: "note.txt", size: 1024 },
    ];
    const after = joinPending({ pending: [], error: null, place: null }, dropped, settings, "login", "sync");
    expect(after).toEqual({ pending: [dropped[1]], error: "big.bin: a file is at most 50 MB.", place: "synced" });
    expect(joinPending({ pending: [], error: null, place: null }, [dropped[1]], settings, "login", "device").place).toBe("device");
    expect(joinPending({ pending: [], error: null, place: null }, [dropped[0]], settings, "login", "sync").place).toBeNull();
  });

  it("routes dropped files to the form, the device item, or the hint", async () => {
    const payload = [{ token: "t", name: "a.txt", size: 3 }];
    const f = fakeHost({ localFileAdd: { files: [{ id: "1", name: "a.txt", size: 3 }] } }, {});
    const toForm: unknown[] = [];
    await filesDropped(f.host, payload, { vaultShown: true, form: (files) => toForm.push(...files), deviceItem: "local-1" });
    expect(toForm).toEqual(payload);
    await filesDropped(f.host, payload, { vaultShown: true, form: null, deviceItem: "local-1" });
    expect(f.calls).toEqual(["localFileAdd local-1 t", "refreshLocal"]);
    expect(f.toasts).toEqual(["Added on this computer only."]);
    await filesDropped(f.host, [{ token: "b", name: "big.bin", size: 60 * mb }], { vaultShown: true, form: null, deviceItem: "local-1" });
    expect(f.toasts[1]).toBe("big.bin: A file is at most 50 MB.");
    expect(f.calls.filter((c) => c.startsWith("localFileAdd"))).toHaveLength(1);
    await filesDropped(f.host, payload, { vaultShown: true, form: null, deviceItem: null });
    expect(f.toasts[2]).toBe("Open an item kept on this computer, or add a new one, to drop files on it.");
    await filesDropped(f.host, payload, { vaultShown: false, form: null, deviceItem: "local-1" });
    expect(f.calls).toHaveLength(3);
  });
});

describe("device files", () => {
  it("adds each file, names the ones refused and goes on", async () => {
    const f = fakeHost({ localFileAdd: (_i: unknown, t: unknown) => (t === "bad" ? new Error("Choose the file again.") : { files: [{ id: "9", name: "ok.txt", size: 2 }] }) }, {});
    const result = await addDeviceFiles(f.host.native, "local-1", [
      { token: "bad", name: "old.txt", size: 1 },
      { token: "big", name: "big.bin", size: deviceFileLimit + 1 },
      { token: "good", name: "ok.txt", size: 2 },
    ]);
    expect(result).toEqual({
      summary: [{ id: "9", name: "ok.txt", size: 2 }],
      failed: [
        { name: "old.txt", why: "Choose the file again." },
        { name: "big.bin", why: "A file is at most 50 MB." },
      ],
    });
    expect(f.calls).toEqual(["localFileAdd local-1 bad", "localFileAdd local-1 good"]);
  });
});

describe("vault files", () => {
  it("sends picked files with the type's limit, keeps copies when asked, names failures", async () => {
    const f = fakeHost(
      { localFileTake: (t: unknown) => (t === "t2" ? new Error("That file could not be read.") : { name: "a.txt", size: 3, content: "YWJj" }), localCachePut: {} },
      { attachFile: { id: "at1", file_name: "a.txt", size_bytes: 3 } },
      settings,
    );
    const failed = await sendFilesToVault(f.host, "v-1", "document", [
      { token: "t1", name: "a.txt", size: 3 },
      { token: "t2", name: "b.txt", size: 3 },
    ], true);
    expect(failed).toEqual(["b.txt (That file could not be read.)"]);
    expect(f.calls).toEqual(["localFileTake t1 2000", "api.attachFile v-1 s-1 a.txt YWJj", "localCachePut v-1 at1 a.txt YWJj", "localFileTake t2 2000"]);
    expect(new KeepCopies(f.host.storage).list()).toEqual(["v-1"]);
    const none = fakeHost({}, {}, {});
    expect(await sendFilesToVault(none.host, "v-1", "login", [{ token: "t", name: "n", size: 1 }], false)).toEqual([
      "n (Not available yet: this computer cannot send files to Tavlin (encrypted) yet.)",
    ]);
    expect(none.calls).toEqual([]);
  });

  it("evicts copies of files gone and fetches only the missing", async () => {
    const f = fakeHost(
      {
        localCacheEvict: [{ item_id: "v", attachment_id: "a1", name: "one", size: 1 }],
        localCachePut: (_i: unknown, a: unknown, name: unknown) => ({ item_id: "v", attachment_id: a, name, size: 2 }),
      },
      {},
    );
    const asked: string[][] = [];
    const files = [
      { id: "a1", file_name: "one", size_bytes: 1 },
      { id: "a2", file_name: "two", size_bytes: 2 },
    ];
    const copies = await syncCopies(f.host.native, "v", files, async (missing) => {
      asked.push(missing.map((m) => m.id));
      return new Map([["a2", "YWI="]]);
    });
    expect(asked).toEqual([["a2"]]);
    expect(copies.map((c) => c.attachment_id)).toEqual(["a1", "a2"]);
    expect(f.calls).toEqual(['localCacheEvict v ["a1","a2"]', "localCachePut v a2 two YWI="]);
  });

  it("turning Keep a copy on and cancelling the approval leaves it off with no copy", async () => {
    const f = fakeHost({ localCacheEvict: [], localCachePut: {} }, { itemFiles: [{ id: "a1", file_name: "one", size_bytes: 1 }], fileApprove: { approval_id: "x" } }, settings);
    f.phoneAnswers.yes = false;
    const pane = new VaultFiles(f.host, { id: "v-1", title: "Passport", type: "document" }, () => undefined);
    await pane.read();
    await pane.setKeepCopy(true);
    expect(new KeepCopies(f.host.storage).has("v-1")).toBe(false);
    expect(f.calls.some((c) => c.startsWith("localCachePut"))).toBe(false);
    expect(f.calls).toContain("phone Keep a copy — Passport");
    const box = pane.draw(true, true).querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    expect(box.checked).toBe(false);
  });

  it("opens a kept copy without the phone and another file through the approval", async () => {
    const f = fakeHost(
      { localCacheEvict: [{ item_id: "v-1", attachment_id: "a1", name: "one", size: 1 }], localCacheOpen: null, localOpenBytes: null },
      {
        itemFiles: [
          { id: "a1", file_name: "one", size_bytes: 1 },
          { id: "a2", file_name: "two", size_bytes: 2 },
        ],
        fileApprove: { approval_id: "ap" },
        downloadFile: { file_name: "two", content_base64: "YWI=" },
      },
      settings,
    );
    new KeepCopies(f.host.storage).set("v-1", true);
    const pane = new VaultFiles(f.host, { id: "v-1", title: "T", type: "login" }, () => undefined);
    await pane.read();
    await pane.open(pane.pane.list[0]);
    await pane.open(pane.pane.list[1]);
    expect(f.calls.filter((c) => !c.startsWith("api.itemFiles") && !c.startsWith("localCacheEvict"))).toEqual([
      "localCacheOpen v-1 a1",
      "phone Open two",
      "api.fileApprove v-1 a2 s-1",
      "api.downloadFile v-1 a2 s-1 ap",
      "localOpenBytes two YWI=",
      "localCachePut v-1 a2 two YWI=",
    ]);
  });
});

describe("Available on", () => {
  it("words the chosen devices, this computer first", () => {
    const cases: Array<[unknown, string]> = [
      ["all", "All my devices"],
      [[], "Only my vault on the web"],
      [[{ kind: "app", id: "p1" }], "Phone app"],
      [[{ kind: "browser", id: "b", name: "Work Chrome" }, { kind: "desktop", id: "dev-1", name: "Mine" }], "This computer, Work Chrome"],
    ];
    for (const [devices, text] of cases) expect(availableOnText(devices, "dev-1"), JSON.stringify(devices)).toBe(text);
  });

  it("saves only a changed, non-empty choice and asks before leaving this computer out", async () => {
    const stored = {
      item_id: "v-1",
      devices: [{ kind: "desktop", id: "dev-1" }],
      registered: [
        { kind: "desktop", id: "dev-1", name: "Laptop", last_used_at: null, chosen: true },
        { kind: "app", id: "p1", name: "", last_used_at: null, chosen: false },
      ],
    };
    const f = fakeHost({}, { itemDevices: stored, chooseItemDevices: stored });
    let closed = 0;
    const chooser = new DeviceChooser(f.host, "v-1", () => undefined, () => void closed++);
    await chooser.read();
    expect(chooser.canSave()).toBe(false);
    chooser.chosen.delete("desktop:dev-1");
    expect(chooser.canSave()).toBe(false);
    chooser.chosen.add("app:p1");
    expect(chooser.canSave()).toBe(true);
    f.confirmAnswer.yes = false;
    await chooser.save();
    expect(f.confirms).toEqual(["Take it off this computer?"]);
    expect(f.calls.some((c) => c.startsWith("api.chooseItemDevices"))).toBe(false);
    f.confirmAnswer.yes = true;
    await chooser.save();
    expect(f.calls).toContain('api.chooseItemDevices v-1 s-1 [{"kind":"app","id":"p1"}]');
    expect(f.toasts).toEqual(["Saved. This computer no longer lists it; your vault on the web keeps it."]);
    expect(closed).toBe(1);
    const drawn = chooser.draw().textContent ?? "";
    expect(drawn).toContain("Laptop (this computer)");
    expect(drawn).toContain("Phone app");
  });

  it("keeps the chooser open with the failure", async () => {
    const me = { kind: "desktop", id: "dev-1", name: "Laptop", last_used_at: null, chosen: false };
    const f = fakeHost({}, { itemDevices: { item_id: "v", devices: "all", registered: [me] }, chooseItemDevices: new VaultApiError("not_enabled", "", 404) });
    let closed = 0;
    const chooser = new DeviceChooser(f.host, "v", () => undefined, () => void closed++);
    await chooser.read();
    chooser.mode = "chosen";
    expect(chooser.canSave()).toBe(false);
    chooser.chosen.add("desktop:dev-1");
    await chooser.save();
    expect(closed).toBe(0);
    expect(chooser.draw().textContent).toContain("Choosing devices is not available from your vault yet.");
    const empty = new DeviceChooser(fakeHost({}, { itemDevices: { item_id: "v", devices: "all", registered: [] } }).host, "v", () => undefined, () => undefined);
    await empty.read();
    empty.mode = "chosen";
    expect(empty.draw().textContent).toContain("You have no connected devices yet.");
  });
});
