// The page's frame: what happens from the moment the script runs until the person sees the first
// screen, the phase machine between the connect screens and the application, and the two layouts
// and their navigation. The connect screens are drawn by connect.ts, the window's fixed elements
// made by skeleton.ts, its events and timers handled by window_events.ts; the views themselves are
// drawn by their own modules, and this one says when each is drawn and what it is given.
import { DesktopVaultClient, desktopSigner, type FetchLike } from "../base/api";
import { button, logo, logoSizes, notice, Overlays, ShownSecrets, spinner, type Clock } from "../base/blocks";
import { el, icon, keepingFocus, keepingScroll, setChildren, type Child } from "../base/dom";
import type { NativeClient, PlatformTarget, Stop } from "../base/native";
import { PageSettings, VaultSession, type LockReason, type Store } from "../connect/session";
import { shellText as shellTextOf } from "../base/catalogue";
import { connectedText, defaultTier, tierForOrigin, type Tier } from "../base/tier";
import { sayError, type PairFailureView } from "../base/wording";
import { pairThisComputer, type PairRun } from "../connect/pairing";
import { capitalised, osOf, osWords, type Os, type OsWords } from "../base/os";
import type { DeviceState, Every, NavTarget, Phase, Scope, VaultAnswer, View } from "../base/page_model";
export type { DeviceState, Every, NavTarget, Phase, Scope, VaultAnswer, View } from "../base/page_model";
import { drawNewLayout, navModel, restoreClassic } from "./new_layout";
import { cancelConnecting, connectThisComputer, pairErrorScreen, pairScreen, signinScreen, welcomeScreen, type Pairing } from "./connect";
import { searchPlaceholder, skeleton, type Skeleton } from "./skeleton";
import { sideTips, type SideTips } from "./side_tips";
import { askBiometric, coverUp, onKey, onWindowVisibility, tick, tick15 } from "./window_events";
import type { Agents } from "../agents/agents";
import { agentsFor } from "./agents_host";
import { TapBanners } from "../connect/tap_banners";
import { SshRefusedBar } from "../ssh/settings";
import { addFilesToForm } from "../vault/edit";
import { onPageDrop } from "../vault/files";
import { TerminalView } from "../terminal/view";
import { UpdateBanner, UpdateChecker, UpdatesPane } from "../connect/updates";
import { drawLockSlot, lockedStrip, unlockVault, type LockView } from "../connect/unlock";
import { lockToastText, readUnlockPeriod, type UnlockPeriod } from "../connect/session";
import type { SettingsCards } from "../settings/cards";
import { offerToAgents, sendToServer } from "./item_offers";
import type { ProfileState } from "../profile";
import { later } from "./later";
import { resetShareHistory } from "../vault/share_history";
import { paneOf, readVault } from "../vault/views";

export interface StartOptions {
  now?: Clock;
  storage?: Store | null;
  every?: Every;
  fetchImpl?: FetchLike;
  // The settings' Security cards and Share history pane, when not the page's own.
  settingsCards?: SettingsCards;
  // The first screen's reads, when asked already (startReads).
  reads?: StartReads;
}

export type StartReads = Promise<[PromiseSettledResult<unknown>, PromiseSettledResult<unknown>]>;

// What the first screen waits on: the stored device and the biometric status, asked together.
// The entry asks them while the platform is still being read.
export function startReads(native: NativeClient): StartReads {
  return Promise.allSettled([native.stateGet(), native.biometricStatus()]);
}

export const couldNotStart = "Tavlin Zuzid could not start its window: ";

function defaultStorage(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function obj(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w.charAt(0).toUpperCase())
    .join("");
}

// A repeating timer over the webview's own.
const defaultEvery: Every = (ms, run) => {
  const id = setInterval(run, ms);
  return () => clearInterval(id);
};

export class PageController {
  readonly doc: Document;
  readonly native: NativeClient;
  readonly platform: PlatformTarget;
  readonly os: Os;
  readonly words: OsWords;
  readonly version: string;
  readonly now: Clock;
  readonly every: Every;
  readonly fetchImpl?: FetchLike;
  readonly settingsCards?: SettingsCards;
  reads: StartReads | null;
  readonly settings: PageSettings;
  readonly secrets: ShownSecrets;
  readonly ui: Skeleton;
  readonly overlays: Overlays;
  readonly store: Store | null;
  readonly agents: Agents;
  readonly taps: TapBanners;
  readonly sshBar: SshRefusedBar;
  session!: VaultSession;
  readonly terminal: TerminalView;
  handOver: Promise<unknown> | null = null;

  phase: Phase = "loading";
  view: View = "home";
  device: DeviceState | null = null;
  client: DesktopVaultClient | null = null;
  vault: VaultAnswer = { items: [] };
  localItems: unknown[] = [];
  scope: Scope = { kind: "category", key: "all" };
  selected: string | null = null;
  settingsTab = "account";
  settingsMessage: string | null = null;
  welcomeError: string | null = null;
  welcomeNote: string | null = null;
  agentToolsMessage: string | null = null;
  windowVisible = true;
  covered = false;
  biometric: { available: boolean; kind: string; reason: string } = { available: false, kind: "none", reason: "" };
  terminalAvailable = false;
  waitingRequests = 0;
  agentPromptOpen = false;
  consentOpen = false;
  kindPickerOpen = false;
  formOpen = false;
  menuOpen = false;
  lastLocked = true;
  unlockedTicks = 0;
  fifteenTicks = 0;
  layout: "classic" | "v2" = "classic";
  // The view (and settings pane) the main area last drew: its redraws keep their scroll.
  drawnView = "";
  readonly sideTips: SideTips;
  pairRun: PairRun | null = pairThisComputer;
  pairing: Pairing | null = null;
  connecting = false;
  pairError: PairFailureView<Tier> | null = null;
  readonly updates: UpdateChecker;
  readonly banner: UpdateBanner;
  readonly updatesPane: UpdatesPane;
  periodMessage: string | null = null;
  agentKeyMessage: string | null = null;
  profile: ProfileState = { phase: "loading" };

  constructor(doc: Document, native: NativeClient, platform: PlatformTarget, options: StartOptions = {}) {
    this.doc = doc;
    this.native = native;
    this.platform = platform;
    this.os = osOf(platform.target ?? "");
    this.words = osWords(this.os);
    this.version = platform.version ? platform.version : "0.0.0";
    this.now = options.now ?? (() => Date.now());
    this.every = options.every ?? defaultEvery;
    this.fetchImpl = options.fetchImpl;
    this.settingsCards = options.settingsCards;
    this.reads = options.reads ?? null;
    this.store = options.storage === undefined ? defaultStorage() : options.storage;
    this.settings = new PageSettings(this.store);
    this.secrets = new ShownSecrets(this.now);
    this.ui = skeleton(doc, this.os, this.words);
    this.sideTips = sideTips(this.ui.side, this.ui.app, (ms, run) => {
      const id = setTimeout(run, ms);
      return () => clearTimeout(id);
    });
    this.overlays = new Overlays(this.now, this.secrets, this.ui.toast, this.ui.sheet, this.ui.confirm);
    this.taps = new TapBanners(this.ui.agentTap, this.now);
    this.sshBar = new SshRefusedBar(this.ui.sshLocked, (text) => this.toast(text, "warn", 8));
    this.overlays.sheetElsewhere = () => this.layout === "v2" && this.phase === "app" && this.view === "home";
    this.overlays.onSheet = () => {
      if (this.layout === "v2" && this.phase === "app") this.drawNewLayoutRoots();
    };
    this.agents = agentsFor(this);
    this.terminal = new TerminalView(this, { store: options.storage });
    const secretShown = () => this.secrets.what().length > 0;
    this.updates = new UpdateChecker(native, secretShown, this.every, defaultTier.feed, () => this.onUpdates());
    this.banner = new UpdateBanner(this.ui.updateBanner, this.updates, this.now);
    this.updatesPane = new UpdatesPane({
      native,
      checker: this.updates,
      version: this.version,
      osWord: this.words.word,
      feed: defaultTier.feed,
      target: this.platform.target,
      secretShown,
      message: () => this.settingsMessage,
      setMessage: (text) => {
        this.settingsMessage = text;
      },
      redraw: () => (this.phase === "presettings" ? this.drawPhase() : this.redrawView()),
    });
  }

  // ---- Updates and the unlock -------------------------------------------------------------------

  onUpdates(): void {
    this.banner.draw();
    if (this.phase === "app") this.redrawAll();
  }

  unsupportedVersion(): string | null {
    return this.updatesPane.unsupportedVersion();
  }

  updatesNeedAttention(): boolean {
    return this.ui.updateBanner.hidden === false || this.unsupportedVersion() !== null;
  }

  unlockPeriod(): UnlockPeriod | null {
    return readUnlockPeriod(this.vault.unlock_period);
  }

  setUnlockPeriod(value: unknown): void {
    const period = readUnlockPeriod(value);
    if (period) this.vault.unlock_period = period;
  }

  unlock(reason: "unlock" | "copy" = "unlock", quiet = false): Promise<boolean> {
    return unlockVault(
      {
        client: this.client,
        session: this.session,
        unsupported: () => this.unsupportedVersion(),
        toast: (text, tone, seconds) => this.toast(text, tone, seconds),
        askPhone: (title, why, run) => this.overlays.askPhone(title, why, run),
        period: () => this.unlockPeriod(),
        setPeriod: (period) => this.setUnlockPeriod(period),
        windowSeconds: () => this.vault.window_seconds,
        tellLockState: () => this.tellLockState(),
        redraw: () => this.redrawAll(),
        refreshWhenAllowed: () => this.quietRefreshWhenDue(),
      },
      reason,
      quiet,
    );
  }

  // ---- What an item's page offers from the other parts of the page ---------------------------------

  sendToServer(item: Record<string, unknown>): void {
    void sendToServer(this, item);
  }

  offerToAgents(item: Record<string, unknown>): void {
    offerToAgents(this, item);
  }

  agentWindows(into: HTMLElement, itemId: string): void {
    void this.agents.agentWindows(into, itemId);
  }

  lockView(): LockView {
    return {
      status: this.session.status(),
      blocked: this.unsupportedVersion(),
      period: this.unlockPeriod(),
      windowSeconds: this.vault.window_seconds,
      idleSeconds: this.settings.idleSeconds(),
      unlock: () => void this.unlock("unlock"),
      lockNow: () => this.session.lock("manual"),
    };
  }

  // After a disconnect: nothing of this device stays in the page.
  forgetDevice(): void {
    this.sshBar.clear();
    this.native.agentToolsGet().catch(() => undefined);
    resetShareHistory(this);
    this.device = null;
    this.client = null;
    this.vault = { items: [] };
    this.localItems = [];
    this.selected = null;
    this.profile = { phase: "loading" };
    this.view = "home";
  }

  get tier(): Tier | null {
    return tierForOrigin(this.device?.api_origin);
  }

  get attached(): boolean {
    return this.ui.app.isConnected;
  }

  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void {
    this.overlays.showToast({ kind: "info", text, tone }, seconds);
  }

  // ---- Start-up -------------------------------------------------------------------------------

  async start(): Promise<void> {
    const native = this.native;
    // A window shown from the tray while start-up still asks the core shows that it is working.
    this.drawPhase();
    const [stored, biometric] = await (this.reads ?? startReads(native));
    this.reads = null;
    this.device = stored.status === "fulfilled" ? (obj(stored.value) as DeviceState | null) : null;
    if (biometric.status === "fulfilled") {
      const b = obj(biometric.value);
      this.biometric = {
        available: b?.available === true,
        kind: typeof b?.kind === "string" ? b.kind : "none",
        reason: typeof b?.reason === "string" ? b.reason : "",
      };
    } else {
      this.biometric = { available: false, kind: "none", reason: `${capitalised(this.words.biometric)} is not available in this build.` };
    }

    this.session = new VaultSession(this.now, this.settings.idleSeconds(), (session) => this.client?.lock(session));
    this.session.onLock((reason) => this.onSessionLock(reason));
    try {
      // Files dropped on the window while a new item's form is open join that form.
      await native.onFilesDropped((payload) => onPageDrop(this, payload, (files) => void addFilesToForm(paneOf(this), files)));
      await native.onLock((reason) => this.onNativeLock(reason));
    } catch (failure) {
      this.cannotStart(failure);
      throw failure;
    }

    // What the first screen does not show is asked once it has been drawn.
    const later: Array<() => void> = [() => void this.background()];
    await this.optional(() => native.onAgentTools(() => this.agents.onTools()));

    await this.optional(() => native.onSshRefused((payload) => this.onSshRefused(payload)));
    await this.optional(() => native.onTerminalAttach((payload) => this.terminal.onAttach(payload)));
    await this.optional(() => native.onTerminalPalavineLocal((payload) => this.terminal.onPalavine(payload)));
    later.push(() => void this.terminal.readPalavine());

    await this.optional(() => native.onWindow((visible) => this.onWindowVisibility(visible)));
    this.doc.addEventListener("visibilitychange", () => {
      if (this.doc.visibilityState === "visible") this.quietRefreshWhenDue(true);
    });
    this.doc.defaultView?.addEventListener("focus", () => this.quietRefreshWhenDue(true));
    this.doc.defaultView?.addEventListener("pagehide", () => this.terminal.detachAll());
    if (this.settings.requireBiometric() && this.biometric.available) {
      this.coverUp();
      void this.askBiometric();
    }

    this.doc.addEventListener("keydown", (e) => this.onKey(e));
    const touch = () => this.session.touch();
    this.doc.addEventListener("pointerdown", touch, true);
    this.doc.addEventListener("keydown", touch, true);

    later.push(() => this.askTerminal());

    this.every(1000, () => this.tick());
    this.every(15_000, () => this.tick15());

    const agents = this.agents;
    for (const [event, handler] of [
      ["agent-connects-ended", () => native.onAgentConnectEnded((p) => agents.consent.onConnectsEnded(p))],
      ["agent-connect", () => native.onAgentConnect((p) => void agents.consent.onConnect(p))],
      ["agent-tap", () => native.onAgentTap((text) => this.taps.show("agent", text))],
      ["person-tap", () => native.onPersonTap((text) => this.taps.show("person", text))],
      ["agent-channel-prompt", () => native.onAgentPrompt((p) => agents.channel.onPrompt(p))],
      ["agent-channel-locked", () => native.onAgentLocked((agent) => this.onAgentWaiting(agent))],
      ["agent-channel-changed", () => native.onAgentChanged(() => void agents.channel.readAccess())],
    ] as Array<[string, () => Promise<Stop>]>) {
      void event;
      await this.optional(handler);
    }

    later.push(() => void this.updates.start());
    this.tellLockState();
    this.afterFirstFrame(() => later.forEach((task) => task()));

    if (this.device) {
      try {
        await this.enterApp();
      } catch (failure) {
        this.toast(sayError(failure, "Your vault"), "warn", 8);
      }
      if (this.settings.hasLegacyLocalGrants()) {
        const grants = this.settings.legacyLocalGrants();
        native.agentGrantsMigrate(grants).then(() => this.settings.dropLegacyLocalGrants(), () => undefined);
      }
      void this.agents.channel.readAccess();
      this.askPending();
    } else {
      this.setPhase("welcome");
    }
  }

  // Runs `task` once the screen being drawn now is on screen (the frame after this one's, then
  // the next turn): the answers of what it asks would otherwise be handled ahead of that frame.
  // A window started hidden in the tray draws no frame, so it runs after a quarter second anyway.
  afterFirstFrame(task: () => void): void {
    let ran = false;
    const once = () => {
      if (ran) return;
      ran = true;
      task();
    };
    this.doc.defaultView?.requestAnimationFrame?.(() => setTimeout(once, 0));
    setTimeout(once, 250);
  }

  async optional(register: () => Promise<unknown>): Promise<void> {
    try {
      await register();
    } catch {
      // an optional listener that cannot be registered leaves its feature quiet
    }
  }

  // Asked at start; their views show what they have, a failure stays silent.
  async background(): Promise<void> {
    this.agents.start();
  }

  cannotStart(failure: unknown): void {
    const text = couldNotStart + sayError(failure);
    setChildren(this.ui.stage, el("div", { class: "solo" }, notice("danger", "alert", null, text)));
  }

  askTerminal(): void {
    void this.terminal.start();
  }

  // The Terminal view's "Unlock": Corvane opens a vault session once the phone approves it.
  // The unlock for views that need the session itself: the new session, or null when the vault
  // did not unlock.
  async unlockVault(): Promise<string | null> {
    return (await this.unlock("unlock")) ? this.session.peek() : null;
  }

  askPending(): void {
    const client = this.client;
    if (!client || this.phase !== "app") return;
    void this.agents.consent.poll().then(() => {
      const n = this.agents.consent.pending.length;
      const changed = n !== this.waitingRequests;
      this.waitingRequests = n;
      if (changed && this.phase === "app" && this.layout === "v2") this.drawNewLayoutRoots();
    });
  }

  // ---- Entering the application -----------------------------------------------------------------

  async enterApp(): Promise<void> {
    const tier = this.tier;
    const deviceId = this.device?.device_id;
    if (!this.device || !tier) {
      this.setPhase("welcome");
      return;
    }
    this.client = new DesktopVaultClient(tier.api, desktopSigner(this.native, typeof deviceId === "string" ? deviceId : ""), this.fetchImpl);
    this.phase = "app";
    this.view = "home";
    this.drawPhase();
    await this.refreshVault(false);
    try {
      const local = await this.native.localItemsList();
      this.localItems = Array.isArray(local) ? local : (obj(local)?.items as unknown[]) ?? [];
    } catch (failure) {
      this.toast(`This computer’s own items could not be opened: ${sayError(failure)}`, "warn", 8);
    }
    if (this.phase === "app") this.redrawAll();
  }

  // Reads the vault list; a stale answer (the client changed, or a newer read began) is dropped.
  async refreshVault(quiet: boolean): Promise<void> {
    await readVault(this, quiet);
  }

  // Quiet reads: on the one-second tick when the interval has passed, on focus or visibility when
  // none was tried for 10 s; only while the window is visible, uncovered and the document shown.
  quietRefreshWhenDue(focus = false): void {
    if (this.phase !== "app" || !this.client) return;
    if (!this.windowVisible || this.covered || this.doc.visibilityState === "hidden") return;
    const schedule = paneOf(this).schedule;
    if (focus ? schedule.dueOnFocus() : schedule.dueOnTick()) void readVault(this, true);
  }

  // ---- Lock state -------------------------------------------------------------------------------

  tellLockState(): void {
    const status = this.session.status();
    const seconds = status.locked ? 0 : (status.seconds_left ?? 3600);
    if (!status.locked) this.sshBar.clear();
    this.native.agentChannelLockState(!status.locked, seconds).catch(() => undefined);
    this.handOver = this.native.sshTerminalSession(this.session.peek(), seconds).catch(() => undefined);
  }

  onSessionLock(reason: LockReason): void {
    this.native.agentChannelLockState(false, 0).catch(() => undefined);
    this.handOver = this.native.sshTerminalSession(null, 0).catch(() => undefined);
    this.native.localFilesClose().catch(() => undefined);
    for (const kind of ["code", "identity", "card"] as const) this.secrets.release(kind);
    if (reason !== "disconnected") this.toast(lockToastText(reason, this.settings.idleSeconds()), null, 5);
    if (this.phase === "app") this.redrawAll();
  }

  onNativeLock(payload: unknown): void {
    const reason = typeof payload === "string" ? payload : "";
    if (reason === "manual" && this.session.status().locked) {
      this.toast("Your vault is already locked.", null, 4);
      return;
    }
    const known: LockReason[] = ["manual", "sleep", "screen_lock", "quit"];
    this.session.lock(known.includes(reason as LockReason) ? (reason as LockReason) : "manual");
  }

  // An agent waits on the locked vault: say so, and ask the phone when the app is up.
  onAgentWaiting(agent: string): void {
    this.toast(`Unlock Tavlin Zuzid on this computer — ${agent || "an agent"} is waiting.`, "warn", 8);
    if (this.phase === "app" && this.session.status().locked && !this.overlays.sheet) void this.unlock("unlock");
  }

  onSshRefused(payload: unknown): void {
    this.sshBar.refused(payload, this.session.status().locked);
  }

  // ---- Window events, the biometric cover, the keyboard and the timers (window_events.ts) ------

  onWindowVisibility(visible: boolean): void {
    onWindowVisibility(this, visible);
  }

  coverUp(): void {
    coverUp(this);
  }

  askBiometric(): Promise<void> {
    return askBiometric(this);
  }

  onKey(e: KeyboardEvent): void {
    onKey(this, e);
  }

  tick(): void {
    tick(this);
  }

  tick15(): void {
    tick15(this);
  }

  // ---- Navigation -------------------------------------------------------------------------------

  setPhase(phase: Phase): void {
    this.phase = phase;
    if (phase !== "app") this.drawnView = "";
    this.drawPhase();
  }

  goToView(view: View): void {
    if (view === "generator" && this.view !== "generator") this.secrets.release("generated");
    this.formOpen = false;
    this.agentToolsMessage = null;
    this.view = view;
    if (view === "terminal") this.native.sshTerminalStatus().catch(() => undefined);
    if (view === "agents") this.agents.enterView();
    this.redrawAll();
    if (view === "profile") void later.profile.get().then((profile) => profile.loadProfile(this));
  }

  showScope(scope: Scope): void {
    this.scope = scope;
    this.view = "vault";
    this.selected = null;
    this.formOpen = false;
    this.redrawAll();
  }

  openWebPage(path: string): void {
    const tier = this.tier;
    if (!tier) return;
    const url = tier.console + path;
    this.native.openExportPage(url).catch((failure) => this.toast(sayError(failure), "warn", 6));
  }

  pick(target: NavTarget): void {
    if (target.kind === "view") this.goToView(target.view);
    else if (target.kind === "scope") this.showScope(target.scope);
    else this.openWebPage(target.path);
  }

  // ---- Drawing --------------------------------------------------------------------------------

  drawPhase(): void {
    if (!this.attached) return;
    const stage = this.ui.stage;
    switch (this.phase) {
      case "loading":
        setChildren(stage, el("div", { class: "solo" }, el("p", { class: "wait" }, spinner(), "Opening your vault…")));
        return;
      case "welcome":
        setChildren(stage, this.welcome());
        return;
      case "presettings":
        setChildren(stage, this.presettings());
        return;
      case "signin":
        setChildren(stage, this.signinScreen());
        return;
      case "pair":
        setChildren(stage, this.pairScreen());
        return;
      case "pair-error":
        setChildren(stage, this.pairErrorScreen());
        return;
      case "app":
        this.redrawAll();
        return;
    }
  }

  // ---- The connect phases (drawn by connect.ts) -------------------------------------------------

  welcome(): HTMLElement {
    return welcomeScreen(this);
  }

  connect(tier: Tier): void {
    connectThisComputer(this, tier);
  }

  cancelConnect(): void {
    cancelConnecting(this);
  }

  signinScreen(): HTMLElement {
    return signinScreen(this);
  }

  pairScreen(): HTMLElement {
    return pairScreen(this);
  }

  pairErrorScreen(): HTMLElement {
    return pairErrorScreen(this);
  }

  presettings(): HTMLElement {
    const settings = later.settings.now(() => this.phase === "presettings" && this.drawPhase());
    if (!settings) return el("div");
    return settings.settingsFrame(this, () => this.setPhase("welcome"), this.settingsCards);
  }

  redrawAll(): void {
    if (!this.attached || this.phase !== "app") return;
    paneOf(this).beforeRedraw();
    const v2 = this.vault.ui_v2_desktop === true;
    if (v2) {
      if (this.layout !== "v2") this.enterV2();
      setChildren(this.ui.stage, this.ui.appbodyV2);
      this.drawNewLayoutRoots();
    } else {
      if (this.layout !== "classic") this.leaveV2();
      setChildren(this.ui.stage, this.ui.appbody);
      this.drawClassicSidebar();
    }
    this.redrawView();
  }

  enterV2(): void {
    const ui = this.ui;
    this.layout = "v2";
    ui.app.classList.add("tavlin-account");
    ui.app.setAttribute("data-vault-ui", "v2");
    ui.search.placeholder = shellTextOf("account.vault.v2.search.placeholder");
    ui.search.setAttribute("aria-keyshortcuts", this.words.searchKeys);
    ui.v2main.replaceChildren(ui.updateBanner, ui.roots.top, ui.mainarea);
  }

  leaveV2(): void {
    const ui = this.ui;
    this.layout = "classic";
    ui.app.classList.remove("tavlin-account");
    ui.app.removeAttribute("data-vault-ui");
    restoreClassic(ui.search, ui.searchField, ui.searchHint, searchPlaceholder);
    ui.toolright.replaceChildren(ui.sync, ui.lockslot);
    ui.appbody.replaceChildren(ui.updateBanner, ui.cols);
    ui.cols.replaceChildren(ui.side, ui.mainarea);
  }

  drawNewLayoutRoots(): void {
    if (this.phase !== "app" || this.layout !== "v2") return;
    const counts = paneOf(this).counts();
    drawNewLayout(this.ui.roots, {
      nav: navModel({
        counts: { all: counts.all },
        categories: counts.categories,
        served: counts.served,
        waiting: this.waitingRequests,
        terminal: this.terminalAvailable,
        breach: obj(this.vault.health)?.breach !== undefined ? obj(obj(this.vault.health)?.breach)?.on === true : null,
        attention: counts.attention,
        favourites: counts.favourites ?? 0,
      }),
      current: (t) => this.isCurrent(t),
      pick: (t) => this.pick(t),
      search: this.ui.search,
      sync: this.ui.sync,
      searchLabel: this.words.newSearch,
      lock: this.lockView(),
      waiting: this.waitingRequests,
      person: this.person(),
      computer: this.platform.name,
      sheet: this.overlays.sheet,
      account: {
        profile: () => this.goToView("profile"),
        settings: () => this.goToView("settings"),
        lock: () => this.session.lock("manual"),
        signOut: () => this.signOut(),
      },
      openWaiting: () => this.goToView("agents"),
      scopeTitle: this.scopeTitle(),
      chipCounts: { all: counts.all, favourites: counts.favourites ?? 0, recent: counts.recent ?? 0, attention: counts.attention },
    });
  }

  isCurrent(t: NavTarget): boolean {
    if (t.kind === "view") return this.view === t.view;
    if (t.kind !== "scope" || this.view !== "vault") return false;
    const a = t.scope;
    const b = this.scope;
    if (a.kind !== b.kind) return false;
    if (a.kind === "category" && b.kind === "category") return a.key === b.key;
    if (a.kind === "vault" && b.kind === "vault") return a.id === b.id;
    return true;
  }

  scopeTitle(): string {
    const s = this.scope;
    if (s.kind === "favourites") return "Favourites";
    if (s.kind === "recent") return "Recently used";
    if (s.kind === "attention") return "Needs attention";
    return "All items";
  }

  person(): { name: string; email: string } {
    const p = obj(this.vault.person);
    return { name: typeof p?.name === "string" ? p.name : "", email: typeof p?.email === "string" ? p.email : "" };
  }

  signOut(): void {
    void later.settings.get().then((settings) => settings.askDisconnect(this));
  }

  drawClassicSidebar(): void {
    const locked = this.session.status().locked;
    this.sideTips.hide();
    // What an entry does beyond its label is its tip (side_tips.ts), never a system tooltip.
    const nav = (label: string, iconName: string, view: View, tip?: string) =>
      el(
        "button",
        { type: "button", class: "nav", "data-tip": tip, "aria-description": tip, "aria-current": this.view === view ? "true" : null, onclick: () => this.goToView(view) },
        icon(iconName, 18),
        el("span", null, label),
      );
    const cardsOff = this.vault.cards_enabled === false;
    const sharingTip = "Sharing is managed on the web — opens My account → Sharing in your browser";
    setChildren(
      this.ui.side,
      el("div", { class: "brand" }, logo(logoSizes.sidebar), el("div", null, el("strong", null, "Tavlin Zuzid"), el("span", { class: "muted" }, "Your passwords"))),
      nav("Home", "house", "home"),
      nav("AI agents", "bot", "agents", "AI agents (MCP)"),
      this.terminalAvailable ? nav("Terminal", "code", "terminal", "Terminal — ssh to your servers, signed in with Zuzid certificates") : null,
      el(
        "div",
        { class: "sidesec" },
        el("h2", { class: "t-over" }, "Vault"),
        paneOf(this).categoryButtons(),
        cardsOff ? el("p", { class: "foot" }, "Your organisation switched cards off: cards stay listed, their details are not shown.") : null,
      ),
      el(
        "div",
        { class: "sidesec" },
        el("h2", { class: "t-over" }, "Quick"),
        paneOf(this).quickButtons(),
        el(
          "button",
          { type: "button", class: "nav", "data-tip": sharingTip, "aria-description": sharingTip, onclick: () => this.openWebPage("/account/sharing") },
          icon("share", 18),
          el("span", null, "Sharing"),
          el("span", { class: "ext", "aria-label": "opens on the web" }, icon("external", 14)),
        ),
      ),
      el("div", { class: "spacer" }),
      nav("Import", "upload", "import"),
      nav("Generator", "wand", "generator"),
      nav("Profile", "user", "profile"),
      nav("Settings", "settings", "settings"),
      this.accountButton(locked),
    );
  }

  accountButton(locked: boolean): HTMLElement {
    const person = this.person();
    const connection = this.tier ? connectedText : "Not connected";
    const lines = [person.name, person.email, this.platform.name, connection].filter(Boolean);
    const face = person.name ? el("span", { class: "av" }, initials(person.name)) : icon("laptop", 20);
    const items: Array<[string, () => void, boolean, string]> = [
      ["Profile", () => this.goToView("profile"), false, ""],
      ["Lock now", () => this.session.lock("manual"), locked, ""],
      ["Settings", () => this.goToView("settings"), false, ""],
      ["Disconnect this computer", () => this.signOut(), false, "danger"],
    ];
    const menu = el("div", { id: "acct-menu", class: "acctmenu", role: "menu", hidden: !this.menuOpen });
    const acct = el(
      "button",
      { id: "acct-button", type: "button", class: "acct", "aria-label": lines.join(", "), "aria-haspopup": "menu", "aria-expanded": String(this.menuOpen) },
      face,
      el("span", { class: "who" }, lines.map((l) => el("span", null, l))),
    );
    const entries = items.map(([label, run, disabled, tone]) =>
      el("button", { type: "button", class: tone ? `mi ${tone}` : "mi", role: "menuitem", disabled, "aria-disabled": disabled ? "true" : null, onclick: () => {
        this.menuOpen = false;
        run();
      } }, label),
    );
    setChildren(menu, entries);
    const open = (focus: "first" | "last" | null) => {
      this.menuOpen = true;
      menu.hidden = false;
      acct.setAttribute("aria-expanded", "true");
      const enabled = entries.filter((b) => !b.disabled);
      if (focus) (focus === "first" ? enabled[0] : enabled[enabled.length - 1])?.focus();
    };
    const close = (refocus: boolean) => {
      this.menuOpen = false;
      menu.hidden = true;
      acct.setAttribute("aria-expanded", "false");
      if (refocus) acct.focus();
    };
    acct.addEventListener("click", () => (this.menuOpen ? close(false) : open("first")));
    acct.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        open("first");
      } else if (e.key === "ArrowUp") {
        e.preventDefault();
        open("last");
      }
    });
    menu.addEventListener("keydown", (e) => {
      const enabled = entries.filter((b) => !b.disabled);
      const at = enabled.indexOf(this.doc.activeElement as HTMLButtonElement);
      const move = (i: number) => enabled[(i + enabled.length) % enabled.length]?.focus();
      if (e.key === "ArrowDown") move(at + 1);
      else if (e.key === "ArrowUp") move(at - 1);
      else if (e.key === "Home") move(0);
      else if (e.key === "End") move(enabled.length - 1);
      else if (e.key === "Escape") {
        e.stopPropagation();
        close(true);
      } else if (e.key === "Tab") close(false);
      else return;
      e.preventDefault();
    });
    menu.addEventListener("focusout", (e) => {
      if (!menu.contains(e.relatedTarget as Node | null) && e.relatedTarget !== acct) close(false);
    });
    return el("div", { class: "acctwrap" }, acct, menu);
  }

  redrawView(): void {
    if (!this.attached) return;
    if (this.phase === "presettings") {
      this.drawPhase();
      return;
    }
    if (this.phase !== "app") return;
    drawLockSlot(this.ui.lockslot, this.lockView());
    // A redraw of the view on screen (a switch turned, an answer in) keeps where the person had
    // scrolled to; another view, or another settings pane, starts at its top. The view's body
    // takes the page's own controls (the search field) into its new parts: they keep the focus.
    const drawing = `${this.view} ${this.view === "settings" ? this.settingsTab : ""}`;
    const same = drawing === this.drawnView;
    this.drawnView = drawing;
    const draw = () => setChildren(this.ui.mainarea, this.viewBody());
    keepingFocus(this.doc, () => (same ? keepingScroll(this.ui.mainarea, draw) : draw()));
  }

  viewBody(): Child {
    const ui = this.ui;
    const v2 = this.layout === "v2";
    // A view whose module is still loading draws nothing until it is in.
    const redraw = () => this.redrawView();
    switch (this.view) {
      case "vault":
        return paneOf(this).body();
      case "generator":
        return paneOf(this).generatorBody();
      case "home":
        return [
          v2 ? null : el("div", { class: "toolbar" }, el("div", { class: "spacer" }), ui.toolright),
          paneOf(this).homeBody([v2 ? ui.roots.unlock : this.session.status().locked ? lockedStrip(this.lockView()) : null, this.agents.homeCard()]),
        ];
      case "settings":
        return [
          el("div", { class: "toolbar" }, el("div", { class: "spacer" }), v2 ? null : ui.toolright),
          v2
            ? el(
                "div",
                { class: "card pad" },
                el("strong", null, "Import from another app"),
                el("p", { class: "muted" }, "Bring your items over from another password manager — you see a preview before anything is saved."),
                button("Import", "outline sm", () => this.goToView("import"), { icon: "upload" }),
              )
            : null,
          later.settings.now(redraw)?.settingsFrame(this, null, this.settingsCards) ?? null,
        ];
      case "agents":
        return [el("div", { class: "toolbar" }, el("strong", null, "AI agents"), el("div", { class: "spacer" }), v2 ? null : ui.toolright), this.agents.viewBody()];
      case "import":
        return [el("div", { class: "toolbar" }, el("div", { class: "spacer" }), v2 ? null : ui.toolright), later.importer.now(redraw)?.importBody(this) ?? null];
      case "terminal":
        return [el("div", { class: "toolbar" }, el("div", { class: "spacer" }), v2 ? null : ui.toolright), this.terminal.draw()];
      case "profile":
        return later.profile.now(redraw)?.profileView(this, v2 ? null : ui.toolright) ?? null;
      default:
        return [el("div", { class: "toolbar" }, el("div", { class: "spacer" }), v2 ? null : ui.toolright), el("div", { class: this.view })];
    }
  }
}

export async function startPage(doc: Document, native: NativeClient, platform: PlatformTarget, options: StartOptions = {}): Promise<PageController> {
  const page = new PageController(doc, native, platform, options);
  await page.start();
  return page;
}
