import { describe, expect, it } from "vitest";
import { bannerModel, readRelease, releaseView, UpdateChecker, versionCode, type Every } from "./updates";

const feed = "https://download.tavlin.ai";
const target = "linux-x86_64-deb";
const good = {
  version: "1.2.3",
  version_code: 10203,
  target,
  min_supported_version_code: 0,
  notes: "Fixes.",
  channel: "direct",
  pub_date: "2026-12-01T10:00:00Z",
  url: `${feed}/tavlin-vault-1.2.3.tar.gz`,
  download_url: `${feed}/tavlin-vault_1.2.3_amd64.deb`,
  signature: "sig",
  sha256: "a".repeat(64),
  size: 2_600_000,
};

describe("readRelease", () => {
  it("reads a manifest that keeps every rule", () => {
    expect(readRelease(good, target, feed)).toEqual(good);
    const { pub_date: _, ...withoutDate } = good;
    expect(readRelease(withoutDate, target, feed)).toEqual(withoutDate);
  });

  it.each([
    ["a version code of another version", { version_code: 10204 }],
    ["another target", { target: "darwin-x86_64" }],
    ["a minimum above the release", { min_supported_version_code: 10204 }],
    ["a minimum below 0", { min_supported_version_code: -1 }],
    ["upper-case sha256", { sha256: "A".repeat(64) }],
    ["a short sha256", { sha256: "a".repeat(63) }],
    ["a query in download_url", { download_url: `${feed}/x.deb?y=1` }],
    ["a fragment in url", { url: `${feed}/x.tar.gz#top` }],
    ["a second path segment", { download_url: `${feed}/a/x.deb` }],
    ["another host", { download_url: "https://elsewhere.example/x.deb" }],
    ["a user name", { url: "https://me@download.tavlin.ai/x.tar.gz" }],
    ["an empty pub_date", { pub_date: "" }],
    ["a pub_date that is no date", { pub_date: "soon" }],
    ["size 0", { size: 0 }],
    ["size 1.5", { size: 1.5 }],
    ["another channel", { channel: "beta" }],
    ["an empty signature", { signature: "" }],
    ["notes that are not text", { notes: null }],
    ["a version of two parts", { version: "1.2", version_code: 10200 }],
    ["a version of four parts", { version: "1.2.3.4" }],
    ["a part above 99", { version: "100.0.0", version_code: 1000000 }],
  ])("ignores %s", (_, change) => {
    expect(readRelease({ ...good, ...change }, target, feed)).toBeNull();
  });

  it("is not misled by what is no object", () => {
    expect(readRelease(null, target, feed)).toBeNull();
    expect(readRelease([good], target, feed)).toBeNull();
  });
});

describe("version codes", () => {
  it.each([
    ["0.9.22", 922],
    ["1.2.3", 10203],
    ["99.99.99", 999999],
  ])("%s is %i", (text, code) => expect(versionCode(text)).toBe(code));
  it("refuses what is not MAJOR.MINOR.PATCH", () => {
    expect(() => versionCode("1.2")).toThrow('version "1.2" is not MAJOR.MINOR.PATCH (each 0–99)');
  });
});

describe("the release view", () => {
  const release = readRelease({ ...good, version: "0.9.23", version_code: 923 }, target, feed)!;
  it.each([
    [922, 0, "available"],
    [922, 923, "required"],
    [923, 0, "current"],
    [924, 0, "current"],
  ])("running %i with minimum %i is %s", (running, min, state) => {
    expect(releaseView({ ...release, min_supported_version_code: min }, running).state).toBe(state);
  });
  it("a .deb is no self update", () => {
    expect(releaseView(release, 922).self_update).toBe(false);
    expect(releaseView({ ...release, target: "darwin-x86_64" }, 922).self_update).toBe(true);
  });
});

// A checker over scripted native answers; `every` keeps the repeating runs for the test to fire.
function checker(answers: Record<string, unknown>, secretShown = false) {
  const calls: Array<[string, unknown[]]> = [];
  const timers: Array<[number, () => void]> = [];
  const every: Every = (ms, run) => {
    timers.push([ms, run]);
    return () => undefined;
  };
  const answer = (name: string) => async (...args: unknown[]) => {
    calls.push([name, args]);
    const a = answers[name];
    if (a instanceof Error) throw a;
    return typeof a === "function" ? (a as () => unknown)() : a;
  };
  const native = {
    updateCheck: answer("update_check"),
    updateDownload: answer("update_download"),
    updateInstall: answer("update_install"),
    updateOpenDownload: answer("update_open_download"),
  };
  let changes = 0;
  const c = new UpdateChecker(native, () => secretShown, every, feed, () => changes++);
  return { c, calls, timers, changes: () => changes };
}

const deb = { ...good, version: "0.9.23", version_code: 923 };

describe("UpdateChecker", () => {
  it("checks at start and every 4 hours, offering a .deb for download", async () => {
    const { c, calls, timers } = checker({ update_check: { raw: deb, current_version: "0.9.22", target } });
    await c.start();
    expect(timers.map(([ms]) => ms)).toEqual([14_400_000]);
    expect(c.state).toMatchObject({ phase: "download", version: "0.9.23", dismissed: false });
    expect(bannerModel(c.state)).toMatchObject({ text: "Tavlin Zuzid 0.9.23 is available", restart: "Download", action: "download" });
    expect(calls.map(([n]) => n)).toEqual(["update_check"]);
  });

  it("the banner's Download opens the checked file and stays; a failure is reported, not taken as opened", async () => {
    const ok = checker({ update_check: { raw: deb, current_version: "0.9.22", target }, update_open_download: null });
    await ok.c.check();
    expect(await ok.c.restart()).toEqual({ restarted: false, reason: "download_opened" });
    expect(ok.calls.at(-1)).toEqual(["update_open_download", [deb.download_url, deb.sha256]]);
    expect(bannerModel(ok.c.state)).not.toBeNull();
    const refused = checker({ update_check: { raw: deb, current_version: "0.9.22", target }, update_open_download: new Error("update_checksum: the file differs") });
    await refused.c.check();
    expect(await refused.c.restart()).toMatchObject({ restarted: false, reason: "refused" });
  });

  it.each([
    ["nothing offered", { raw: null, current_version: "0.9.22", target }],
    ["an older release", { raw: { ...good, version: "0.9.20", version_code: 920 }, current_version: "0.9.22", target }],
    ["a broken manifest", { raw: { ...deb, sha256: "x" }, current_version: "0.9.22", target }],
    ["an unreadable running version", { raw: deb, current_version: "dev", target }],
  ])("%s leaves the state idle", async (_, answer) => {
    const { c } = checker({ update_check: answer });
    await c.check();
    expect(c.state).toEqual({ phase: "idle" });
  });

  it("a release the running version is below the minimum of marks it unsupported", async () => {
    const { c } = checker({ update_check: { raw: { ...deb, min_supported_version_code: 923 }, current_version: "0.9.22", target } });
    await c.check();
    expect(c.unsupported).toBe("0.9.23");
    expect(c.state.phase).toBe("download");
  });

  it("a self update is downloaded once, then ready; Later hides it until the next check", async () => {
    const mac = { ...deb, target: "darwin-x86_64" };
    const { c, calls } = checker({ update_check: { raw: mac, current_version: "0.9.22", target: "darwin-x86_64" }, update_download: null });
    await c.check();
    expect(c.state).toMatchObject({ phase: "ready", version: "0.9.23" });
    c.later();
    expect(bannerModel(c.state)).toBeNull();
    await c.check();
    expect(bannerModel(c.state)).toMatchObject({ restart: "Restart to update" });
    expect(calls.filter(([n]) => n === "update_download")).toHaveLength(1);
  });

  it("installs nothing while a secret is on screen", async () => {
    const mac = { ...deb, target: "darwin-x86_64" };
    const { c, calls } = checker({ update_check: { raw: mac, current_version: "0.9.22", target: "darwin-x86_64" }, update_download: null }, true);
    await c.check();
    expect(await c.restart()).toEqual({ restarted: false, reason: "secret_shown" });
    expect(calls.some(([n]) => n === "update_install")).toBe(false);
  });
});
