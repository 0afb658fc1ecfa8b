// Updates: what a release manifest from the update feed means for this version, the automatic
// check at start and every 4 hours, the banner that offers the update, the Updates pane, and the
// lock-out of a version that is no longer supported. The core fetches the manifest and installs;
// the page reads the manifest and decides.
import { button, notice, spinner } from "../base/blocks";
import { el, icon, setChildren, type Child } from "../base/dom";
import type { NativeClient } from "../base/native";
import { failureText } from "../base/wording";

export interface ReleaseRecord {
  version: string;
  version_code: number;
  notes: string;
  min_supported_version_code: number;
  channel: "direct";
  pub_date?: string;
  target: string;
  url: string;
  signature: string;
  sha256: string;
  size: number;
  download_url: string;
}

export type ReleaseState = "required" | "available" | "current";

export interface ReleaseView {
  version: string;
  notes: string;
  size: number;
  sha256: string;
  download_url: string;
  self_update: boolean;
  state: ReleaseState;
}

export const checkPeriodMs = 4 * 3600 * 1000;
export const secretShownText = "Finish with the secret on screen first — hide it, copy it, or wait for the clipboard to clear.";
export const packageTarget = "linux-x86_64-deb";

type Json = Record<string, unknown>;

function obj(value: unknown): Json | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : null;
}

// MAJOR × 10000 + MINOR × 100 + PATCH, each part 0–99.
export function versionCode(text: unknown): number {
  const m = typeof text === "string" ? /^([0-9]{1,2})\.([0-9]{1,2})\.([0-9]{1,2})$/.exec(text) : null;
  if (!m) throw new Error(`version ${JSON.stringify(text)} is not MAJOR.MINOR.PATCH (each 0–99)`);
  return Number(m[1]) * 10000 + Number(m[2]) * 100 + Number(m[3]);
}

// An address of a file on the feed host, at its top level, with nothing else in it.
export function isFeedAddress(text: unknown, feed: string): boolean {
  if (typeof text !== "string") return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.origin !== feed || url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "") return false;
  if (text.includes("?") || text.includes("#")) return false;
  return /^\/[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/.test(url.pathname);
}

const isInteger = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);

// The release record of a manifest, or null when it breaks any rule.
export function readRelease(raw: unknown, target: string, feed: string): ReleaseRecord | null {
  const m = obj(raw);
  if (!m) return null;
  let code: number;
  try {
    code = versionCode(m.version);
  } catch {
    return null;
  }
  if (m.version_code !== code || m.target !== target) return null;
  const min = m.min_supported_version_code;
  if (!isInteger(min) || min < 0 || min > code) return null;
  if (typeof m.notes !== "string" || m.channel !== "direct") return null;
  if (m.pub_date !== undefined && (typeof m.pub_date !== "string" || Number.isNaN(Date.parse(m.pub_date)))) return null;
  if (!isFeedAddress(m.url, feed) || !isFeedAddress(m.download_url, feed)) return null;
  if (typeof m.signature !== "string" || m.signature === "") return null;
  if (typeof m.sha256 !== "string" || !/^[0-9a-f]{64}$/.test(m.sha256)) return null;
  if (!isInteger(m.size) || m.size <= 0) return null;
  const record: ReleaseRecord = {
    version: m.version as string,
    version_code: code,
    notes: m.notes,
    min_supported_version_code: min,
    channel: "direct",
    target: m.target as string,
    url: m.url as string,
    signature: m.signature,
    sha256: m.sha256,
    size: m.size,
    download_url: m.download_url as string,
  };
  if (m.pub_date !== undefined) record.pub_date = m.pub_date as string;
  return record;
}

export function releaseView(release: ReleaseRecord, runningCode: number): ReleaseView {
  const state: ReleaseState =
    runningCode < release.min_supported_version_code ? "required" : runningCode < release.version_code ? "available" : "current";
  return {
    version: release.version,
    notes: release.notes,
    size: release.size,
    sha256: release.sha256,
    download_url: release.download_url,
    self_update: release.target !== packageTarget,
    state,
  };
}

export type CheckerState =
  | { phase: "idle" }
  | { phase: "download"; version: string; notes: string; release: ReleaseRecord; dismissed: boolean }
  | { phase: "ready"; version: string; notes: string; release: ReleaseRecord; dismissed: boolean; installing: boolean };

export type RestartResult =
  | { restarted: true }
  | { restarted: false; reason: "download_opened" | "nothing_ready" | "installing" | "secret_shown" }
  | { restarted: false; reason: "refused"; error: unknown };

export type Every = (ms: number, run: () => void) => () => void;

type UpdateNative = Pick<NativeClient, "updateCheck" | "updateDownload" | "updateInstall" | "updateOpenDownload">;

export interface UpdateCheck {
  raw: unknown;
  current_version: unknown;
  target: unknown;
}

export class UpdateChecker {
  state: CheckerState = { phase: "idle" };
  unsupported: string | null = null;
  checking = false;
  installing = false;
  readonly #native: UpdateNative;
  readonly #secretShown: () => boolean;
  readonly #every: Every;
  readonly #feed: string;
  onChange: () => void;

  constructor(native: UpdateNative, secretShown: () => boolean, every: Every, feed: string, onChange: () => void = () => undefined) {
    this.#native = native;
    this.#secretShown = secretShown;
    this.#every = every;
    this.#feed = feed;
    this.onChange = onChange;
  }

  async start(): Promise<void> {
    this.#every(checkPeriodMs, () => void this.check());
    await this.check();
  }

  async check(): Promise<CheckerState> {
    if (this.checking || this.installing) return this.state;
    this.checking = true;
    try {
      const answer = obj(await this.#native.updateCheck());
      if (!answer || answer.raw === null || answer.raw === undefined) return this.state;
      const release = readRelease(answer.raw, typeof answer.target === "string" ? answer.target : "", this.#feed);
      if (!release) return this.state;
      const view = releaseView(release, versionCode(answer.current_version));
      const unsupported = view.state === "required" ? release.version : null;
      if (unsupported !== this.unsupported) {
        this.unsupported = unsupported;
        this.onChange();
      }
      if (view.state === "current") return this.state;
      if (view.self_update) {
        const s = this.state;
        if (s.phase === "ready" && s.version === release.version) {
          s.dismissed = false;
        } else {
          await this.#native.updateDownload();
          this.state = { phase: "ready", version: release.version, notes: release.notes, release, dismissed: false, installing: false };
        }
      } else {
        this.state = { phase: "download", version: release.version, notes: release.notes, release, dismissed: false };
      }
      this.onChange();
    } catch {
      // the state stays as it was; the next check comes 4 hours later
    } finally {
      this.checking = false;
    }
    return this.state;
  }

  later(): void {
    if (this.state.phase !== "idle") {
      this.state.dismissed = true;
      this.onChange();
    }
  }

  async restart(): Promise<RestartResult> {
    const s = this.state;
    if (s.phase === "download") {
      // A download that fails is reported, not taken as opened: it is the only way to update a package.
      try {
        await this.#native.updateOpenDownload(s.release.download_url, s.release.sha256);
      } catch (error) {
        return { restarted: false, reason: "refused", error };
      }
      return { restarted: false, reason: "download_opened" };
    }
    if (s.phase !== "ready") return { restarted: false, reason: "nothing_ready" };
    return this.install();
  }

  async install(): Promise<RestartResult> {
    if (this.installing) return { restarted: false, reason: "installing" };
    if (this.#secretShown()) return { restarted: false, reason: "secret_shown" };
    this.installing = true;
    if (this.state.phase === "ready") this.state.installing = true;
    this.onChange();
    try {
      await this.#native.updateInstall();
    } catch (error) {
      this.installing = false;
      if (this.state.phase === "ready") this.state.installing = false;
      this.onChange();
      return { restarted: false, reason: "refused", error };
    }
    return { restarted: true };
  }
}

export interface BannerModel {
  text: string;
  restart: string;
  later: string;
  version: string;
  notes: string;
  action: "download" | "restart";
  installing: boolean;
}

export function bannerModel(state: CheckerState): BannerModel | null {
  if (state.phase === "idle" || state.dismissed) return null;
  if (state.phase === "download") {
    return { text: `Tavlin Zuzid ${state.version} is available`, restart: "Download", later: "Later", version: state.version, notes: state.notes, action: "download", installing: false };
  }
  return { text: "Update ready — Restart to update", restart: "Restart to update", later: "Later", version: state.version, notes: state.notes, action: "restart", installing: state.installing };
}

export const unsupportedBlock = (version: string) =>
  `Update to ${version} to keep using Tavlin Zuzid — Settings → Updates. Your vault does not unlock until you do.`;
export const unsupportedToast = "This version is no longer supported — update it in Settings → Updates.";

// The banner above the application: offers the update; a refusal shows for its time.
export class UpdateBanner {
  refusal: { text: string; until: number } | null = null;
  constructor(
    readonly root: HTMLElement,
    readonly checker: UpdateChecker,
    readonly now: () => number,
  ) {}

  draw(): void {
    const model = bannerModel(this.checker.state);
    this.root.hidden = model === null;
    if (!model) {
      setChildren(this.root);
      return;
    }
    const refusal = this.refusal && this.now() < this.refusal.until ? this.refusal.text : null;
    const installing = model.installing || this.checker.installing;
    setChildren(
      this.root,
      icon("download", 18),
      el(
        "div",
        { class: "bannertext" },
        el("strong", null, model.text),
        el("span", { class: "msg" }, `Tavlin Zuzid ${model.version}${model.notes ? ` · ${model.notes}` : ""}`),
        refusal ? el("strong", { role: "alert" }, refusal) : null,
      ),
      el("div", { class: "spacer" }),
      button(installing ? "Installing…" : model.restart, "primary sm", () => void this.press(), { disabled: installing }),
      button(model.later, "ghost sm", () => this.checker.later()),
    );
  }

  async press(): Promise<void> {
    const result = await this.checker.restart();
    if (result.restarted) return;
    if (result.reason === "secret_shown") this.refusal = { text: secretShownText, until: this.now() + 8000 };
    else if (result.reason === "refused") this.refusal = { text: failureText(result.error), until: this.now() + 60_000 };
    this.draw();
  }

  // From the one-second timer: a refusal whose time is over goes.
  tick(): void {
    if (this.refusal && this.now() >= this.refusal.until) {
      this.refusal = null;
      this.draw();
    }
  }
}

export type PaneCheck =
  | { phase: "idle" }
  | { phase: "checking" }
  | { phase: "offline" }
  | { phase: "invalid" }
  | { phase: "view"; view: ReleaseView; pubDate: string | null };

export function sizeText(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

export interface UpdatesPaneHost {
  native: Pick<NativeClient, "updateCheck" | "updateOpenDownload" | "openDownload">;
  checker: UpdateChecker;
  version: string;
  osWord: string;
  feed: string;
  // The build's platform tag: a package build is updated by the system's installer.
  target: string;
  secretShown: () => boolean;
  message: () => string | null;
  setMessage: (text: string | null) => void;
  redraw: () => void;
}

// The Updates pane's own check, apart from the checker's.
export class UpdatesPane {
  check: PaneCheck = { phase: "idle" };
  unsupported: string | null = null;
  constructor(readonly host: UpdatesPaneHost) {}

  async checkNow(): Promise<void> {
    const h = this.host;
    this.check = { phase: "checking" };
    h.redraw();
    let answer: Json | null = null;
    try {
      answer = obj(await h.native.updateCheck());
    } catch {
      answer = null;
    }
    if (!answer) {
      this.check = { phase: "offline" };
    } else if (answer.raw === null || answer.raw === undefined) {
      const current = typeof answer.current_version === "string" ? answer.current_version : h.version;
      this.check = { phase: "view", pubDate: null, view: { state: "current", version: current, notes: "", self_update: true, size: 0, sha256: "", download_url: "" } };
      this.unsupported = null;
    } else {
      const release = readRelease(answer.raw, typeof answer.target === "string" ? answer.target : "", h.feed);
      let code: number | null = null;
      try {
        code = versionCode(answer.current_version);
      } catch {
        code = null;
      }
      if (!release || code === null) {
        this.check = { phase: "invalid" };
      } else {
        const view = releaseView(release, code);
        // An older release than this one reads as current; the pane names the running version.
        const shown = view.state === "current" ? { ...view, version: String(answer.current_version) } : view;
        this.unsupported = view.state === "required" ? release.version : null;
        this.check = { phase: "view", view: shown, pubDate: release.pub_date ?? null };
      }
    }
    h.redraw();
  }

  async install(view: ReleaseView): Promise<void> {
    const h = this.host;
    if (!view.self_update) {
      try {
        await h.native.updateOpenDownload(view.download_url, view.sha256);
        h.setMessage(null);
      } catch (failure) {
        h.setMessage(failureText(failure));
      }
      h.redraw();
      return;
    }
    if (h.secretShown()) {
      h.setMessage(secretShownText);
      h.redraw();
      return;
    }
    h.setMessage(null);
    const result = await h.checker.install();
    if (!result.restarted && result.reason === "refused") h.setMessage(failureText(result.error));
    h.redraw();
  }

  unsupportedVersion(): string | null {
    return this.host.checker.unsupported ?? this.unsupported;
  }

  draw(): HTMLElement {
    const h = this.host;
    const unsupported = this.unsupportedVersion();
    const feedHost = new URL(h.feed).host;
    const row = (title: string, text: Child, action: Child = null) =>
      el("div", { class: "setrow" }, el("div", { class: "rowtext" }, el("strong", null, title), el("p", { class: "muted" }, text)), action);
    const message = h.message();
    return el(
      "div",
      { class: "pane updates" },
      el("h2", { class: "t-head" }, "Updates"),
      unsupported
        ? notice("danger", "alert", "This version is no longer supported", `Update to ${unsupported} to keep using Tavlin Zuzid. Your vault does not unlock until you do.`)
        : null,
      row(
        "Current version",
        `Tavlin Zuzid ${h.version} · ${h.osWord}`,
        button("Check for updates", "outline sm", () => void this.checkNow(), { icon: "refresh", disabled: this.check.phase === "checking" }),
      ),
      row(
        "Checked automatically",
        h.target === packageTarget
          ? "At start and every 4 hours. When a new version is out, a banner offers it: Download fetches the package, checks it, and hands it to your system’s software installer. Nothing installs or restarts on its own."
          : "At start and every 4 hours. A new version downloads in the background and a banner asks you to restart — it never restarts on its own.",
      ),
      row("Where updates come from", `${feedHost} — Tavlin’s download host. Every update is checked against Tavlin’s signing key before it installs.`),
      this.drawCheck(),
      message ? el("p", { class: "setmsg", role: "alert" }, message) : null,
    );
  }

  drawCheck(): Child {
    const c = this.check;
    switch (c.phase) {
      case "idle":
        return null;
      case "checking":
        return el("div", { class: "card pad" }, spinner(), "Checking for updates…");
      case "offline":
        return notice("warn", "alert", null, "Could not reach the update server. Try again later.");
      case "invalid":
        return notice("warn", "alert", null, "The update information was not valid, so nothing was installed.");
      case "view":
        break;
    }
    const v = c.view;
    if (v.state === "current") return el("div", { class: "card pad ok", "data-update": "current" }, `You have the latest version (${v.version}).`);
    const date = c.pubDate !== null && !Number.isNaN(Date.parse(c.pubDate))
      ? new Date(c.pubDate).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" })
      : null;
    const installing = this.host.checker.installing;
    return el(
      "div",
      { class: "card pad", "data-update": v.state },
      el(
        "strong",
        null,
        v.state === "required"
          ? `This version is no longer supported. Update to ${v.version} to keep using Tavlin Zuzid.`
          : `Tavlin Zuzid ${v.version} is available (${sizeText(v.size)}).`,
      ),
      date ? el("p", { class: "muted" }, `Released ${date} · ${sizeText(v.size)}`) : null,
      v.notes ? [el("h3", { class: "t-over" }, "What’s new"), el("p", null, v.notes)] : null,
      el(
        "div",
        { class: "acts" },
        button(installing ? "Installing…" : v.self_update ? "Download and restart" : "Download and install", "primary sm", () => void this.install(v), { disabled: installing }),
        button(`Download ${v.version}`, "ghost sm", () => void this.host.native.openDownload(v.download_url).catch(() => undefined), { icon: "link" }),
      ),
      el(
        "p",
        { class: "foot" },
        v.self_update
          ? "“Download and restart” installs it here after checking Tavlin’s signature. “Download” opens the installer in your browser — it always works, on every system."
          : "A .deb install: the file is downloaded, its SHA-256 checked, then handed to your system’s software installer.",
      ),
    );
  }
}
