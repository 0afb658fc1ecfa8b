// The Terminal view: the service started after each hand-over of the vault session, the tabs
// with their widgets and assistant panels, the picker of servers and this computer's shell, the
// attach prompt, and Palavine's bar and switch.
import "./view.css";
import { button, notice, type Clock } from "../base/blocks";
import { el, setChildren, type Child } from "../base/dom";
import type { NativeClient, SshServer } from "../base/native";
import type { Store } from "../connect/session";
import { terminalOpenFailure } from "../base/wording";
import { assistBackend, readAssistState, readRuns, TabAssist, type RunsSetting } from "./assist";
import { estimateSize, loadLogins, loginRe, pageStore, saveLogins, sharedFontSize } from "./look";
import { changeTapSetting, drawPanel, emptyPanel, loadModels, realPause, tapLine, type PanelContext, type PanelState, type Pause } from "./panel";
import { record, said, type EndReason, type TerminalTab } from "./tab";
import { TerminalService, terminalTransport, type AssistHooks } from "./transport";
import type { Mounted } from "./widget";
import type { ZoomMode } from "./widget_rules";

export const loginRefused = "Type the server's login: a plain user name such as ubuntu or deploy (lowercase, no spaces, no @).";
export const handOverWaitMs = 10_000;

// What the view needs of the page around it.
export interface TerminalPageSide {
  readonly doc: Document;
  readonly native: NativeClient;
  readonly now: Clock;
  readonly os: string;
  readonly platform: { name: string };
  readonly session: { peek(): string | null } | undefined;
  readonly handOver: Promise<unknown> | null;
  readonly phase: string;
  readonly view: string;
  readonly vault: { items: unknown[] };
  readonly ui: { agentTap: HTMLElement };
  terminalAvailable: boolean;
  goToView(view: "home"): void;
  redrawAll(): void;
  redrawView(): void;
  unlockVault?(): unknown;
}

export interface TerminalViewOptions {
  store?: Store | null;
  pause?: Pause;
  load?: () => Promise<typeof import("./widget")>;
}

interface Entry {
  tab: TerminalTab;
  widget: Mounted | null;
  surface: HTMLElement;
  panel: PanelState;
  ctx: PanelContext | null;
  ended: EndReason | null;
  endedWords: string | null;
}

export interface PalavineState {
  on: boolean;
  offered: boolean;
  sessions: string[];
}

const palavineIdRe = /^tl_[A-Za-z0-9_-]{1,61}$/;

function palavineSessions(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((s): s is string => typeof s === "string" && palavineIdRe.test(s)) : [];
}

export function readPalavine(answer: unknown): PalavineState {
  const v = record(answer);
  if (!v || typeof v.on !== "boolean" || typeof v.offered !== "boolean") return { on: false, offered: false, sessions: [] };
  return { on: v.on, offered: v.offered, sessions: palavineSessions(v.sessions) };
}

export type AttachAsk = { kind: "attach"; id: string; number: number; local: boolean } | { kind: "attach_done"; id: string; approved: boolean };

export function readAttach(payload: unknown): AttachAsk | null {
  const v = record(payload);
  if (!v || typeof v.attach_id !== "string" || v.attach_id === "" || v.attach_id.length > 64) return null;
  if (v.kind === "attach") {
    const n = v.number;
    if (typeof n !== "number" || !Number.isInteger(n) || n < 0 || n > 999) return null;
    return { kind: "attach", id: v.attach_id, number: n, local: v.target === "local" };
  }
  if (v.kind === "attach_done" && typeof v.approved === "boolean") return { kind: "attach_done", id: v.attach_id, approved: v.approved };
  return null;
}

export class TerminalView {
  readonly page: TerminalPageSide;
  readonly #store: Store | null;
  readonly #pause: Pause;
  readonly #load: () => Promise<typeof import("./widget")>;
  #module: Promise<typeof import("./widget")> | null = null;
  service: TerminalService<TabAssist> | null = null;
  on = false;
  entries: Entry[] = [];
  active: string | null = null;
  busy = false;
  message: string | null = null;
  logins: Record<string, string>;
  typed: Record<string, string> = {};
  rowError: { itemId: string; text: string } | null = null;
  servers: SshServer[] = [];
  #generation = 0;
  #attach: Extract<AttachAsk, { kind: "attach" }> | null = null;
  readonly attachEl: HTMLElement;
  readonly palavineBar: HTMLElement;
  palavine: PalavineState = { on: false, offered: false, sessions: [] };
  palavineBusy = false;
  palavineNote: string | null = null;
  #palavineSlot: HTMLElement | null = null;

  constructor(page: TerminalPageSide, options: TerminalViewOptions = {}) {
    this.page = page;
    this.#store = options.store === undefined ? pageStore() : options.store;
    this.#pause = options.pause ?? realPause;
    this.#load = options.load ?? (() => import("./widget"));
    this.logins = loadLogins(this.#store);
    this.attachEl = el("div", { class: "scrim tattach", hidden: true });
    this.palavineBar = el("div", { class: "tpalavine", role: "alert", hidden: true });
    page.ui.agentTap.after(this.palavineBar, this.attachEl);
  }

  #session(): string | null {
    return this.page.session?.peek() ?? null;
  }

  get locked(): boolean {
    return this.#session() === null;
  }

  get showing(): boolean {
    return this.page.phase === "app" && this.page.view === "terminal";
  }

  redraw(): void {
    if (this.showing) this.page.redrawView();
  }

  // ---- Start ----------------------------------------------------------------------------------

  #hooks(): AssistHooks<TabAssist> {
    const invoke = this.page.native.terminal ? this.page.native.terminal.invoke : null;
    const session = () => this.#session();
    const backend = assistBackend(invoke, session);
    return {
      state: (assist) => {
        const state = readAssistState(assist);
        return state ? { on: state.on, message: state.on ? null : state.message } : { on: false, message: null };
      },
      runs: (assist) => readRuns(record(assist)?.runs),
      client: (tab) => new TabAssist(tab, backend, invoke!, session, () => (this.service?.runs as RunsSetting | null) ?? null),
    };
  }

  // Runs at page start, after each unlock and after the AI-runs setting changed. Waits for the
  // latest hand-over of the vault session first, so that the status is read under it.
  async start(): Promise<void> {
    const generation = ++this.#generation;
    const pending = this.page.handOver;
    if (pending) await Promise.race([pending, this.#pause(handOverWaitMs)]);
    if (generation !== this.#generation) return;
    const transport = terminalTransport(this.page.native.terminal, () => this.#session());
    let service: TerminalService<TabAssist> | null = null;
    if (transport) {
      try {
        service = await TerminalService.build(transport, this.#hooks());
      } catch {
        service = null;
      }
    }
    if (generation !== this.#generation) return;
    this.service = service;
    const on = service?.enabled === true;
    if (service && on && this.entries.length === 0) {
      for (const tab of await service.resume()) this.addTab(tab);
      if (generation !== this.#generation) return;
    }
    if (on && !this.locked) void this.readServers();
    const changed = on !== this.on;
    this.on = on;
    this.page.terminalAvailable = on;
    if (!on && this.page.view === "terminal") this.page.goToView("home");
    else if (changed || this.showing) this.page.redrawAll();
  }

  async readServers(): Promise<void> {
    const session = this.#session();
    if (session === null) return;
    try {
      this.servers = (await this.page.native.sshServers(session)).servers;
      this.redraw();
    } catch {
      // the picker keeps what it had
    }
  }

  // ---- Tabs -----------------------------------------------------------------------------------

  #title(tab: TerminalTab): string {
    if (tab.local) return "This computer";
    const server = this.servers.find((s) => s.item_id === tab.itemId);
    if (server?.title) return server.title;
    for (const item of this.page.vault.items) {
      const v = record(item);
      if (v && v.id === tab.itemId && typeof v.title === "string" && v.title !== "") return v.title;
    }
    return "Server";
  }

  addTab(tab: TerminalTab): void {
    const entry: Entry = {
      tab,
      widget: null,
      surface: el("div", { class: "tsurface", "data-surface": tab.id }),
      panel: emptyPanel(),
      ctx: null,
      ended: null,
      endedWords: null,
    };
    if (tab.assist instanceof TabAssist) {
      entry.ctx = {
        client: tab.assist,
        state: entry.panel,
        local: tab.local,
        runs: () => (this.service?.runs as RunsSetting | null) ?? null,
        now: this.page.now,
        pause: this.#pause,
        redraw: () => this.redraw(),
        focus: () => entry.widget?.focus(),
      };
      loadModels(entry.ctx);
    }
    tab.onEnded((reason, sentence) => {
      entry.ended = reason;
      entry.endedWords = sentence;
      this.redraw();
    });
    this.entries.push(entry);
    this.active = tab.id;
  }

  close(id: string): void {
    const at = this.entries.findIndex((e) => e.tab.id === id);
    if (at < 0) return;
    const entry = this.entries[at];
    if (entry.tab.ended === null) entry.tab.end().catch(() => undefined);
    entry.widget?.dispose();
    this.entries.splice(at, 1);
    if (this.active === id) this.active = this.entries.length > 0 ? this.entries[this.entries.length - 1].tab.id : null;
    this.redraw();
  }

  // The page goes away: the host keeps every session for the next page to resume.
  detachAll(): void {
    for (const entry of this.entries) entry.tab.detach().catch(() => undefined);
  }

  select(id: string | null): void {
    this.active = id;
    if (id !== null) this.message = null;
    this.redraw();
  }

  size(): { cols: number; rows: number } {
    const font = sharedFontSize().size;
    const surface = this.entries.find((e) => e.tab.id === this.active)?.surface ?? null;
    const box = surface?.getBoundingClientRect();
    if (box && box.width > 0 && box.height > 0) return estimateSize(box.width, box.height, font);
    const area = this.page.doc.querySelector(".tview")?.getBoundingClientRect();
    if (area && area.width - 336 > 0 && area.height - 140 > 0) return estimateSize(area.width - 336, area.height - 140, font);
    const width = box?.width ?? 0;
    return { cols: Math.min(80, width > 0 ? estimateSize(width, 100, font).cols : 80), rows: 24 };
  }

  async #open(run: (cols: number, rows: number) => Promise<TerminalTab>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.message = null;
    this.redraw();
    const { cols, rows } = this.size();
    try {
      this.addTab(await run(cols, rows));
    } catch (failure) {
      this.message = terminalOpenFailure(failure);
    } finally {
      this.busy = false;
      this.redraw();
    }
  }

  openServer(server: SshServer, field: HTMLInputElement | null, typed: string): Promise<void> {
    const login = typed.trim();
    if (!loginRe.test(login)) {
      this.rowError = { itemId: server.item_id, text: loginRefused };
      this.redraw();
      const shown = [...this.page.doc.querySelectorAll<HTMLInputElement>("input[data-login]")].find((f) => f.dataset.login === server.item_id);
      (shown ?? field)?.focus();
      return Promise.resolve();
    }
    if (this.busy || !this.service) return Promise.resolve();
    this.rowError = null;
    this.logins = { ...this.logins, [server.item_id]: login };
    saveLogins(this.#store, this.logins);
    const service = this.service;
    return this.#open((cols, rows) => service.open(server.item_id, login, cols, rows));
  }

  openLocal(): Promise<void> {
    if (this.busy || !this.service) return Promise.resolve();
    const service = this.service;
    return this.#open((cols, rows) => service.openLocal(cols, rows));
  }

  // ---- Drawing --------------------------------------------------------------------------------

  draw(): Child {
    const body: Child[] = [el("h1", { class: "t-title" }, "Terminal")];
    if (this.locked) {
      body.push(
        el(
          "div",
          { class: "tlocked" },
          el("h2", null, "Unlock your vault"),
          el("p", { class: "muted" }, "Unlock your vault to open a terminal. Locking ends every open session."),
          button("Unlock", "primary", () => this.page.unlockVault?.()),
        ),
      );
      return el("div", { class: "terminal tview" }, body);
    }
    if (this.message) body.push(notice("warn", "alert", null, this.message));
    const active = this.entries.find((e) => e.tab.id === this.active) ?? null;
    if (this.entries.length > 0) body.push(this.#tabBar());
    body.push(active ? this.#pane(active) : this.#picker());
    if (active) queueMicrotask(() => this.#mount(active));
    return el("div", { class: "terminal tview" }, body);
  }

  #tabBar(): HTMLElement {
    return el(
      "div",
      { class: "ttabs", role: "tablist" },
      this.entries.map((e) =>
        el(
          "button",
          { type: "button", role: "tab", class: "ttab", "aria-selected": String(e.tab.id === this.active), onclick: () => this.select(e.tab.id) },
          this.#title(e.tab),
          e.ended !== null ? el("span", { class: "muted" }, " (ended)") : null,
        ),
      ),
      button("+ New", "ghost sm", () => this.select(null), { title: "Open another terminal" }),
    );
  }

  #pane(entry: Entry): HTMLElement {
    const tab = entry.tab;
    const live = entry.ended === null;
    const heading = tab.local ? "Your own shell on this computer" : `${tab.login} @ ${this.#title(tab)}`;
    const close = live
      ? button("End session", "outline sm", () => this.close(tab.id), { title: tab.local ? "End this shell" : "End this ssh session" })
      : button("Close tab", "outline sm", () => this.close(tab.id));
    const calm = entry.ended === "closed" || entry.ended === "exit";
    const ended = live ? null : notice(calm ? "neutral" : "warn", "info", "Session ended", entry.endedWords ?? "This session ended.");
    let side: Child = null;
    if (live && entry.ctx) side = drawPanel(entry.ctx, this.#tapRow(entry.ctx.runs()));
    else if (live && this.service?.assistOff) {
      side = el("aside", { class: "tassist" }, notice("neutral", "info", "AI assistant off", this.service.assistOff));
    }
    return el(
      "div",
      { class: "tpane", "data-session": tab.id },
      el("div", { class: "tbar" }, el("strong", null, heading), close),
      ended,
      el("div", { class: "tbody" }, entry.surface, side),
    );
  }

  #tapRow(runs: RunsSetting | null): Child {
    if (!runs) return null;
    const invoke = this.page.native.terminal?.invoke;
    return tapLine(runs, (wanted) => {
      if (!invoke) return;
      void changeTapSetting(
        {
          invoke: (c, a) => invoke(c, a),
          session: () => this.#session(),
          busy: () => this.busy,
          setBusy: (on) => {
            this.busy = on;
          },
          setMessage: (text) => {
            this.message = text;
            this.redraw();
          },
          restart: () => void this.start(),
          now: this.page.now,
          pause: this.#pause,
        },
        wanted,
      );
    });
  }

  #picker(): HTMLElement {
    const rows: Child[] = [];
    if (this.service?.localShell) {
      rows.push(
        el(
          "div",
          { class: "trowpick", "data-local": "" },
          el("strong", null, "This computer"),
          el("span", null, this.page.platform.name),
          el("span", { class: "muted" }, " · your own shell, in your home folder"),
          button("Open", "primary sm", () => void this.openLocal(), { disabled: this.busy }),
        ),
      );
    }
    if (this.servers.length === 0) {
      rows.push(
        notice(
          "neutral",
          "info",
          "No servers yet",
          "Servers you may ssh to with a Zuzid certificate are listed here. Ask a vault manager for SSH access, and have them trust Zuzid certificates on the server.",
        ),
      );
    } else {
      rows.push(el("p", { class: "muted" }, "Open a terminal on a server. Zuzid signs you in with a short certificate; no key is kept on this computer."));
      for (const server of this.servers) rows.push(this.#serverRow(server));
    }
    return el("div", { class: "tpicker" }, rows);
  }

  #serverRow(server: SshServer): HTMLElement {
    const id = server.item_id;
    const field = el("input", {
      type: "text",
      class: "tlogin",
      placeholder: "login",
      autocomplete: "off",
      spellcheck: "false",
      "aria-label": `Login on ${server.title}`,
      "data-login": id,
      value: this.typed[id] ?? this.logins[id] ?? "",
    }) as HTMLInputElement;
    field.addEventListener("input", () => {
      this.typed[id] = field.value;
    });
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") void this.openServer(server, field, field.value);
    });
    const error = this.rowError?.itemId === id ? el("p", { class: "terr", role: "alert" }, this.rowError.text) : null;
    return el(
      "div",
      { class: "trowpick", "data-server": id },
      el("strong", null, server.title),
      el("span", { class: "muted" }, ` ${server.host}:${server.port}`),
      server.asks_every_use ? el("span", { class: "muted" }, " · your phone asks before it connects") : null,
      field,
      button("Open", "primary sm", () => void this.openServer(server, field, field.value), { disabled: this.busy }),
      error,
    );
  }

  #widget(): Promise<typeof import("./widget")> {
    if (!this.#module) {
      const loading = this.#load();
      this.#module = loading;
      loading.catch(() => {
        if (this.#module === loading) this.#module = null;
      });
    }
    return this.#module;
  }

  async #mount(entry: Entry): Promise<void> {
    if (!entry.surface.isConnected) return;
    if (entry.widget) {
      const widget = entry.widget;
      const frame = this.page.doc.defaultView?.requestAnimationFrame?.bind(this.page.doc.defaultView) ?? ((f: () => void) => setTimeout(f, 0));
      frame(() => {
        widget.fit();
        widget.focus();
      });
      return;
    }
    let module: typeof import("./widget");
    try {
      module = await this.#widget();
    } catch (failure) {
      this.message = `The terminal could not be drawn: ${said(failure)}`;
      this.redraw();
      return;
    }
    if (entry.widget || !this.entries.includes(entry)) return;
    const zoomKeys: ZoomMode = this.page.os === "macos" ? "meta" : "ctrl";
    entry.widget = module.mountTab(entry.surface, entry.tab, { styleAttributes: false, zoomKeys });
    entry.widget.focus();
  }

  // ---- The attach prompt ----------------------------------------------------------------------

  onAttach(payload: unknown): void {
    const ask = readAttach(payload);
    if (!ask) return;
    if (ask.kind === "attach_done") {
      if (this.#attach?.id === ask.id) this.#hideAttach();
      return;
    }
    this.#attach = ask;
    const title = ask.local ? "Palavine wants to open a shell on this computer" : "A browser wants to use this computer's terminal";
    setChildren(
      this.attachEl,
      el(
        "div",
        { class: "sheet", role: "alertdialog", "aria-label": title },
        el("h2", null, title),
        el("div", { class: "bignum t-number" }, String(ask.number)),
        el("p", null, `To let it, tap ${ask.number} on your phone. If this wasn't you, deny it on your phone.`),
        button("Dismiss", "outline", () => this.#hideAttach()),
      ),
    );
    this.attachEl.hidden = false;
  }

  #hideAttach(): void {
    this.#attach = null;
    this.attachEl.hidden = true;
    setChildren(this.attachEl);
  }

  // ---- Palavine -------------------------------------------------------------------------------

  readPalavine(): Promise<void> {
    return this.page.native.terminalPalavineLocal().then(
      (answer) => this.#takePalavine(readPalavine(answer)),
      () => this.#takePalavine(readPalavine(null)),
    );
  }

  onPalavine(payload: unknown): void {
    this.palavine = { ...this.palavine, sessions: palavineSessions(record(payload)?.sessions) };
    this.#drawPalavineBar();
  }

  #takePalavine(state: PalavineState): void {
    this.palavine = state;
    this.#drawPalavineBar();
    if (this.#palavineSlot) this.#drawSwitch(this.#palavineSlot);
  }

  #drawPalavineBar(): void {
    const n = this.palavine.sessions.length;
    this.palavineBar.hidden = n === 0;
    if (n === 0) {
      setChildren(this.palavineBar);
      return;
    }
    setChildren(
      this.palavineBar,
      el("strong", null, "Palavine is using a shell on this computer", n > 1 ? ` (${n} shells)` : ""),
      el("span", null, "It runs as you, in your home folder. Locking Tavlin Zuzid ends it."),
      button("End", "danger sm", () => void this.page.native.terminalPalavineLocalEnd().catch(() => undefined)),
    );
  }

  // The switch of the Security pane, drawn into the element the pane gives; the state is read
  // again each time the pane opens.
  drawPalavineSwitch(into: HTMLElement): void {
    this.#palavineSlot = into;
    this.palavineNote = null;
    this.#drawSwitch(into);
    void this.readPalavine();
  }

  #drawSwitch(into: HTMLElement): void {
    if (!this.palavine.offered) {
      setChildren(into);
      return;
    }
    const toggle = el("input", {
      type: "checkbox",
      class: "switch",
      role: "switch",
      checked: this.palavine.on,
      disabled: this.palavineBusy,
      "aria-label": "Let my Palavine open a shell on this computer",
    }) as HTMLInputElement;
    toggle.addEventListener("change", () => void this.#setPalavine(toggle.checked, into));
    setChildren(
      into,
      el(
        "div",
        { class: "row tpalswitch" },
        el("label", { class: "switchrow" }, toggle, el("strong", null, "Let my Palavine open a shell on this computer")),
        el(
          "p",
          { class: "muted" },
          "Tavlin Palavine may open your own shell here — as you, in your home folder — every time only after you tap the number on your phone. While it is open this screen says so, with End; locking Tavlin Zuzid ends it.",
        ),
        this.palavineNote ? el("p", { role: "status" }, this.palavineNote) : null,
      ),
    );
  }

  async #setPalavine(on: boolean, into: HTMLElement): Promise<void> {
    const session = this.#session();
    if (on && session === null) {
      this.palavineNote = "Unlock your vault first.";
      this.#drawSwitch(into);
      return;
    }
    this.palavineBusy = true;
    this.#drawSwitch(into);
    try {
      const state = readPalavine(await this.page.native.terminalPalavineLocalSet(session ?? "", on));
      this.palavine = state;
      this.palavineNote = state.on
        ? "On. Palavine still asks your phone every time it opens a shell here."
        : "Off. Palavine cannot open a shell on this computer; any it had open has ended.";
    } catch (failure) {
      this.palavineNote = said(failure);
    } finally {
      this.palavineBusy = false;
      this.#drawPalavineBar();
      this.#drawSwitch(into);
    }
  }
}

// The Security pane's row for Palavine's shell, drawn into the element the pane gives it.
export function drawPalavineSwitch(into: HTMLElement, view: TerminalView): void {
  view.drawPalavineSwitch(into);
}
