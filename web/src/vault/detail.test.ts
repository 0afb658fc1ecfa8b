import { describe, expect, test, vi } from "vitest";
import { DetailState } from "./detail";

// The parts of the page and pane a copy touches.
function fixture(revealed: unknown = { value: "pw-1" }) {
  const page = {
    every: () => () => undefined,
    session: { onLock: () => undefined, current: () => "s1", peek: () => "s1", status: () => ({ locked: false }) },
    toast: vi.fn(),
    native: { clipboardCopySecret: vi.fn(async () => null), localItemReveal: vi.fn(async () => ({ value: "here" })) },
    overlays: { clipboardToast: vi.fn(), askPhone: vi.fn() },
    client: { revealField: vi.fn(async () => revealed) },
    secrets: { release: () => undefined, hold: () => undefined },
    vault: {},
    selected: null,
  };
  const pane = { page, redraw: () => undefined, find: () => null, schedule: { dueOnFocus: () => false }, types: () => ({}) };
  return { page, state: new DetailState(pane as never) };
}

const login = { id: "g1", item_type: "login", title: "GitHub", fields: { username: "me" }, copyable: ["password"] };

describe("copying a field", () => {
  test.each([
    ["a use-only item", { ...login, profile: { kind: "shared" } }, "password", "Shared with you to use only — it is not shown or copied."],
    ["a field not copied here", login, "value", "This item's value is not copied on the desktop."],
    ["a user name that is not there", { ...login, fields: {} }, "username", "This item has no username."],
  ])("%s is refused without a read", async (_, item, field, said) => {
    const { page, state } = fixture();
    await state.copyField(item, field);
    expect(page.toast).toHaveBeenCalledWith(said, "warn", expect.any(Number));
    expect(page.client.revealField).not.toHaveBeenCalled();
    expect(page.native.clipboardCopySecret).not.toHaveBeenCalled();
  });

  test("a public user name is copied from the item itself, with the 30 s clear", async () => {
    const { page, state } = fixture();
    await state.copyField(login, "username");
    expect(page.native.clipboardCopySecret).toHaveBeenCalledWith("me", 30);
    expect(page.overlays.clipboardToast).toHaveBeenCalledWith("user name");
    expect(page.client.revealField).not.toHaveBeenCalled();
  });

  test("an organisation's password is read with its vault and copied", async () => {
    const { page, state } = fixture();
    await state.copyField({ ...login, vault: { kind: "organization", vault_id: "v7" } }, "password");
    expect(page.client.revealField).toHaveBeenCalledWith({ session: "s1", item_id: "g1", field: "password", vault_id: "v7" });
    expect(page.native.clipboardCopySecret).toHaveBeenCalledWith("pw-1", 30);
  });

  test("a field that holds nothing says so", async () => {
    const { page, state } = fixture(null);
    await state.copyField(login, "password");
    expect(page.toast).toHaveBeenCalledWith("This item holds no password.", "warn", 6);
    expect(page.native.clipboardCopySecret).not.toHaveBeenCalled();
  });

  test("this computer's own item is read from the core", async () => {
    const { page, state } = fixture();
    await state.copyField({ id: "d1", item_type: "login", title: "x", vault: { kind: "device" } }, "password");
    expect(page.native.localItemReveal).toHaveBeenCalledWith("d1", "password");
    expect(page.native.clipboardCopySecret).toHaveBeenCalledWith("here", 30);
  });
});
