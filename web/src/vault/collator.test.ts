import { afterEach, describe, expect, it, vi } from "vitest";

// Making a collator loads the system's collation data, in WebKit tens of ms: the vault's lists
// make theirs when they first sort, not as the page's first screen loads.
describe("the vault list's collator", () => {
  afterEach(() => vi.restoreAllMocks());

  it("is made on the first sort by title, once", async () => {
    vi.resetModules();
    const Real = Intl.Collator;
    const made = vi.spyOn(Intl, "Collator").mockImplementation(function (...args: ConstructorParameters<typeof Intl.Collator>) {
      return new Real(...args);
    } as typeof Intl.Collator);
    const { byTitle } = await import("./views");
    expect(made).not.toHaveBeenCalled();
    const items = [{ title: "beta" }, { title: "Alpha" }, { title: "alpha" }, { title: "Gamma" }];
    expect([...items].sort(byTitle).map((i) => i.title)).toEqual(["Alpha", "alpha", "beta", "Gamma"]);
    expect([...items].reverse().sort(byTitle).map((i) => i.title)).toEqual(["alpha", "Alpha", "beta", "Gamma"]);
    expect(made).toHaveBeenCalledTimes(1);
  });
});
