// Agents' authorization requests: finding those meant for this computer, the hand-off of a connect
// from the core, the consent sheet, the wait for the phone and the delivery of the answer back to
// the agent.
import { button, notice, spinner } from "../base/blocks";
import { channelText, durationText, pageText, permissionText, profileKindText, refusalReasonText, unavailableText } from "../base/catalogue";
import { el, icon, redrawKeepingFocus, setChildren, type Child } from "../base/dom";
import { VaultApiError } from "../base/errors";
import { failureText, sayError } from "../base/wording";
import { dayText, list, obj, text, type AgentsHost } from "./host";
import {
  applyToAll,
  channelOrder,
  choiceProblem,
  consentBody,
  deviceOptions,
  forThisComputer,
  initialChoice,
  itemAsksEveryTime,
  localGrant,
  matches,
  maxCountries,
  permissionOrder,
  placeText,
  readConsentRequest,
  selectAll,
  setEveryUse,
  setEveryUseCondition,
  settledStatus,
  sheetItems,
  splitList,
  toggleItem,
  toggleOption,
  type Choice,
  type ConsentRequest,
  type RequestItem,
} from "./consent_model";
import { countryName, countryTable } from "./countries";

export const endedNotice = "Agent tools were turned off, so this request has ended. Ask the agent to connect again.";

type Phase = "choose" | "waiting" | "approved" | "denied" | "expired";

interface Sheet {
  request: ConsentRequest;
  items: RequestItem[];
  choice: Choice;
  phase: Phase;
  busy: boolean;
  error: string | null;
  method: string;
  number: string | null;
  delivered: boolean;
  search: string;
  filters: { type: string; profile: string; vault: string };
  stops: Array<() => void>;
  reading: boolean;
}

function missing(failure: unknown): boolean {
  return failure instanceof VaultApiError && (failure.status === 404 || failure.status === 405 || failure.code === "not_enabled");
}

function failureCode(failure: unknown): string {
  return failure instanceof VaultApiError ? failure.code : text(obj(failure)?.code);
}

export class Consent {
  readonly #host: AgentsHost;
  readonly root: HTMLElement;
  off = false;
  pending: ConsentRequest[] = [];
  grants: unknown[] | null = null;
  oneTapShare = false;
  queue: string[] = [];
  sheet: Sheet | null = null;
  readonly connectOf = new Map<string, string>();
  readonly turnsOn = new Set<string>();
  readonly endedConnects = new Set<string>();
  readonly endedRequests = new Set<string>();
  readonly openedBySelf = new Set<string>();
  readonly broughtForward = new Set<string>();
  readonly #answered = new Set<string>();
  readonly #deliveredConnects = new Set<string>();
  // Told after a settle: the Agents view and the local grants read again.
  onSettled: () => void = () => undefined;
  onToolsChanged: () => void = () => undefined;

  constructor(host: AgentsHost, root: HTMLElement) {
    this.#host = host;
    this.root = root;
  }

  get open(): boolean {
    return this.sheet !== null;
  }

  #otherOpen(): boolean {
    return this.sheet !== null || this.#host.busyElsewhere();
  }

  #keep(r: ConsentRequest): boolean {
    if (!forThisComputer(r, this.#host.deviceId())) return false;
    if (settledStatus(r, this.#host.now()) === "expired") return false;
    return !this.endedRequests.has(r.id);
  }

  // Every 15 s while shown (30 s hidden, none while covered) and after each answer.
  async poll(): Promise<void> {
    const client = this.#host.client();
    if (!client || this.off) return;
    let raw: unknown[];
    try {
      raw = await client.pendingAuthorizations();
    } catch (failure) {
      if (missing(failure)) this.off = true;
      return;
    }
    const read: ConsentRequest[] = [];
    for (const r of raw) {
      try {
        read.push(readConsentRequest(r));
      } catch {
        // one unreadable entry does not hide the others
      }
    }
    this.pending = read.filter((r) => this.#keep(r));
    await this.readGrants();
    const shown = this.sheet?.request.id;
    if (shown !== undefined && !this.#host.windowVisible() && !this.broughtForward.has(shown)) {
      this.broughtForward.add(shown);
      this.#host.native.windowShow(null).catch(() => undefined);
    }
    if (!this.#otherOpen()) {
      const queued = this.queue.shift();
      if (queued !== undefined) {
        void this.openSheet(queued);
      } else {
        const first = this.pending.find((r) => !this.openedBySelf.has(r.id));
        if (first) {
          this.openedBySelf.add(first.id);
          if (!this.#host.windowVisible() && !this.broughtForward.has(first.id)) {
            this.broughtForward.add(first.id);
            this.#host.native.windowShow(null).catch(() => undefined);
          }
          if (!this.#host.covered()) void this.openSheet(first.id);
        }
      }
    }
    this.#host.redraw();
  }

  async readGrants(): Promise<void> {
    const client = this.#host.client();
    if (!client) return;
    try {
      const answer = await client.agentGrants();
      this.grants = Array.isArray(answer) ? answer : list(obj(answer)?.grants);
      this.oneTapShare = obj(answer)?.one_tap_share === true;
    } catch {
      this.grants = null;
    }
  }

  #answer(connect: string, handed: boolean): void {
    if (this.#answered.has(connect)) return;
    this.#answered.add(connect);
    this.#host.native.agentConnectAnswer(connect, handed).catch(() => undefined);
  }

  // "agent-connect": the core hands over a connect; it is answered exactly once.
  async onConnect(payload: unknown): Promise<void> {
    const p = obj(payload);
    const connect = text(p?.id);
    if (connect === "") return;
    const client = this.#host.client();
    if (!client || this.off) return this.#answer(connect, false);
    let request: ConsentRequest;
    try {
      request = readConsentRequest(await client.claimAuthorization(text(p?.oauth_request_id)));
    } catch (failure) {
      if (!missing(failure)) this.#host.toast(failureText(failure), "warn", 6);
      return this.#answer(connect, false);
    }
    if (this.endedConnects.has(connect)) {
      this.endedRequests.add(request.id);
      this.#host.toast(endedNotice, "warn", 8);
      return this.#answer(connect, false);
    }
    this.connectOf.set(request.id, connect);
    if (p?.turn_on_agent_tools === true) this.turnsOn.add(request.id);
    if (!this.pending.some((r) => r.id === request.id)) this.pending.push(request);
    this.#answer(connect, true);
    this.openedBySelf.add(request.id);
    this.#host.native.windowShow(null).catch(() => undefined);
    if (this.#otherOpen()) {
      if (this.sheet?.request.id !== request.id && !this.queue.includes(request.id)) this.queue.push(request.id);
    } else {
      void this.openSheet(request.id, request);
    }
    this.#host.redraw();
  }

  // "agent-connects-ended": those connects' requests end here and now.
  onConnectsEnded(payload: unknown): void {
    const ids = list(payload).filter((x): x is string => typeof x === "string");
    const ended = new Set<string>();
    for (const connect of ids) {
      this.endedConnects.add(connect);
      for (const [request, c] of this.connectOf) if (c === connect) ended.add(request);
    }
    if (ended.size === 0 && ids.length === 0) return;
    for (const id of ended) this.endedRequests.add(id);
    this.pending = this.pending.filter((r) => !ended.has(r.id));
    this.queue = this.queue.filter((id) => !ended.has(id));
    this.#host.toast(endedNotice, "warn", 8);
    if (this.sheet && ended.has(this.sheet.request.id)) this.close();
    this.#host.redraw();
  }

  async openSheet(id: string, known?: ConsentRequest): Promise<void> {
    if (this.endedRequests.has(id)) return;
    const client = this.#host.client();
    let request = known ?? null;
    if (!request && client) {
      try {
        request = readConsentRequest(await client.authorization(id));
      } catch (failure) {
        request = this.pending.find((r) => r.id === id) ?? null;
        if (!request) {
          this.#host.toast(sayError(failure, "The request"), "warn", 6);
          return;
        }
      }
    }
    if (!request || this.endedRequests.has(id)) return;
    if (this.sheet && this.sheet.request.id !== id) {
      if (!this.queue.includes(id)) this.queue.push(id);
      return;
    }
    const items = sheetItems(request, this.#host.localItems());
    const sheet: Sheet = {
      request,
      items,
      choice: initialChoice(request, items),
      phase: "choose",
      busy: false,
      error: null,
      method: "",
      number: null,
      delivered: false,
      search: "",
      filters: { type: "", profile: "", vault: "" },
      stops: [],
      reading: false,
    };
    this.sheet = sheet;
    const settled = settledStatus(request, this.#host.now());
    if (settled) {
      void this.#settle(sheet, request, settled);
    } else if (request.status === "waiting_phone" && request.approval) {
      sheet.phase = "waiting";
      sheet.method = request.approval.method;
      sheet.number = request.approval.number;
      this.#waitPoll(sheet);
    } else {
      this.#watchExpiry(sheet);
    }
    this.draw(true);
  }

  #live(sheet: Sheet): boolean {
    return this.sheet === sheet;
  }

  #watchExpiry(sheet: Sheet): void {
    const tick = () => {
      if (!this.#live(sheet) || sheet.phase !== "choose") return;
      if (settledStatus(sheet.request, this.#host.now()) === "expired") {
        sheet.phase = "expired";
        this.draw();
        return;
      }
      sheet.stops.push(this.#host.after(1000, tick));
    };
    sheet.stops.push(this.#host.after(1000, tick));
  }

  // One read at a time, 3 s apart, until the request is settled.
  #waitPoll(sheet: Sheet): void {
    const read = async () => {
      if (!this.#live(sheet) || sheet.phase !== "waiting" || sheet.reading) return;
      const client = this.#host.client();
      if (!client) return;
      sheet.reading = true;
      let request: ConsentRequest | null = null;
      try {
        request = readConsentRequest(await client.authorization(sheet.request.id));
      } catch {
        request = null;
      }
      sheet.reading = false;
      if (!this.#live(sheet) || sheet.phase !== "waiting") return;
      const settled = request ? settledStatus(request, this.#host.now()) : null;
      if (request && settled) {
        await this.#settle(sheet, request, settled);
        return;
      }
      sheet.stops.push(this.#host.after(3000, () => void read()));
    };
    sheet.stops.push(this.#host.after(3000, () => void read()));
  }

  async approve(): Promise<void> {
    const sheet = this.sheet;
    const client = this.#host.client();
    if (!sheet || sheet.busy || sheet.phase !== "choose" || !client) return;
    const problem = choiceProblem(sheet.choice, sheet.items);
    if (problem) {
      sheet.error = problem;
      return this.draw();
    }
    sheet.busy = true;
    sheet.error = null;
    this.draw();
    let answer: Record<string, unknown> | null;
    try {
      answer = obj(await client.consent(sheet.request.id, consentBody(sheet.choice, sheet.items, sheet.request)));
    } catch (failure) {
      if (!this.#live(sheet)) return;
      sheet.busy = false;
      const code = failureCode(failure);
      const ends = sheet.request.expires_at;
      if ((code === "request_not_pending" || code === "agent_grant_not_pending") && ends !== null && ends - this.#host.now() <= 5000) {
        sheet.phase = "expired";
      } else {
        sheet.error = sayError(failure, "Asking your phone");
      }
      return this.draw();
    }
    if (!this.#live(sheet)) return;
    const approval = obj(answer?.approval) ?? answer;
    sheet.busy = false;
    sheet.phase = "waiting";
    sheet.method = text(approval?.method);
    const n = approval?.number ?? approval?.display_number;
    sheet.number = n === undefined || n === null ? null : String(n);
    this.#waitPoll(sheet);
    this.draw();
  }

  async deny(): Promise<void> {
    const sheet = this.sheet;
    const client = this.#host.client();
    if (!sheet || sheet.busy || !client) return;
    sheet.busy = true;
    this.draw();
    let answer: Record<string, unknown> | null;
    try {
      answer = obj(await client.denyAuthorization(sheet.request.id));
    } catch (failure) {
      if (!this.#live(sheet)) return;
      sheet.busy = false;
      sheet.error = sayError(failure, "Denying");
      return this.draw();
    }
    const redirect = text(answer?.redirect_to);
    await this.#settle(sheet, { ...sheet.request, status: "denied", redirect_to: redirect === "" ? null : redirect }, "denied");
  }

  async #deliver(sheet: Sheet, r: ConsentRequest, approved: boolean): Promise<void> {
    const n = this.#host.native;
    const connect = this.connectOf.get(r.id);
    if (connect !== undefined) {
      if (this.#deliveredConnects.has(connect)) return;
      this.#deliveredConnects.add(connect);
      try {
        await n.agentConnectDeliver(connect, r.redirect_to ?? "");
        sheet.delivered = approved;
      } catch (failure) {
        this.#host.toast(`The agent could not be told: ${failureText(failure)}`, "warn", 8);
      }
      if (this.turnsOn.has(r.id)) this.onToolsChanged();
      return;
    }
    const redirect = async (to: string) => {
      await n.agentRedirectDeliver(to);
      if (approved) sheet.delivered = true;
    };
    try {
      if (r.redirect_to) {
        await redirect(r.redirect_to);
      } else if (approved && r.redirect_on === "web" && r.redirect_kind === "loopback" && r.redirect_host !== "") {
        if ((await n.agentLoopbackListening(r.redirect_host)) === true) {
          const again = readConsentRequest(await this.#host.client()!.authorization(r.id, "loopback"));
          if (again.redirect_to) await redirect(again.redirect_to);
        }
      }
    } catch (failure) {
      this.#host.toast(`${r.agent} could not be told: ${failureText(failure)}`, "warn", 8);
    }
  }

  async #settle(sheet: Sheet, r: ConsentRequest, phase: "approved" | "denied" | "expired"): Promise<void> {
    for (const stop of sheet.stops.splice(0)) stop();
    sheet.request = r;
    sheet.phase = phase;
    sheet.busy = false;
    this.draw();
    if (phase !== "expired") await this.#deliver(sheet, r, phase === "approved");
    if (phase === "approved") {
      const grant = localGrant(sheet.choice, sheet.items, r, sheet.method);
      if (grant) {
        try {
          await this.#host.native.agentGrantAdd(grant);
        } catch (failure) {
          this.#host.toast(`This computer’s own items were not given to ${r.agent}: ${failureText(failure)}`, "warn", 8);
        }
      }
    }
    this.pending = this.pending.filter((p) => p.id !== r.id);
    this.onSettled();
    if (this.#live(sheet)) this.draw();
    void this.poll();
  }

  close(): void {
    const sheet = this.sheet;
    if (sheet) for (const stop of sheet.stops.splice(0)) stop();
    this.sheet = null;
    this.draw();
    const next = this.queue.shift();
    if (next !== undefined) void this.openSheet(next);
  }

  // ---- Drawing --------------------------------------------------------------------------------

  draw(first = false): void {
    const root = this.root;
    const sheet = this.sheet;
    if (!sheet) {
      root.hidden = true;
      setChildren(root);
      return;
    }
    root.hidden = false;
    redrawKeepingFocus(root, () => setChildren(root, this.#body(sheet)));
    if (first) root.querySelector<HTMLElement>("[data-key=search]")?.focus({ preventScroll: true });
  }

  // A search keystroke or a filter redraws only the items part.
  #drawItems(sheet: Sheet): void {
    const part = this.root.querySelector<HTMLElement>("[data-part=items]");
    if (!part) return this.draw();
    redrawKeepingFocus(part, () => setChildren(part, this.#itemList(sheet)));
    const count = this.root.querySelector("[data-part=count]");
    if (count) count.textContent = this.#countText(sheet);
  }

  #countText(sheet: Sheet): string {
    const n = sheet.choice.chosen.size;
    return n === 0 ? "Choose at least one item to approve." : pageText("account.consent.selected", { count: String(n) });
  }

  #body(sheet: Sheet): HTMLElement {
    const r = sheet.request;
    const title = pageText("account.consent.title", { agent: r.agent });
    let middle: Child[];
    let footer: Child[];
    const closeButton = button("Close", "outline", () => this.close());
    if (sheet.phase === "choose") {
      middle = [
        el("p", { class: "muted" }, pageText("account.consent.subtitle")),
        r.where === "both" ? notice("info", "info", null, "You chose this computer and the web vault: approve the web vault’s part in your browser too. One connection results.") : null,
        this.turnsOn.has(r.id)
          ? notice("info", "info", null, "Approving also turns on agent tools on this computer. If an older version of Tavlin Zuzid started an agent that's still running, restart that agent first: it may still have its own sign-in.")
          : null,
        this.#who(r),
        this.#newNetwork(sheet),
        this.#itemsSection(sheet),
        this.#conditions(sheet),
        sheet.error ? notice("danger", "alert", null, sheet.error) : null,
      ];
      footer = [
        el("span", { class: "muted", "data-part": "count" }, this.#countText(sheet)),
        el("div", { class: "spacer" }),
        button("Deny", "outline", () => void this.deny(), { disabled: sheet.busy }),
        button(sheet.busy ? pageText("account.consent.asking") : pageText("account.consent.approve"), "primary", () => void this.approve(), { disabled: sheet.busy }),
      ];
    } else if (sheet.phase === "waiting") {
      const numbered = sheet.number !== null && (sheet.method === "number_match" || sheet.method === "number");
      middle = [
        el("h3", null, pageText("account.consent.waiting_title")),
        el("p", null, numbered ? pageText("account.consent.waiting_number") : pageText("account.consent.waiting_yes_no")),
        numbered ? el("div", { class: "bignum t-number", "aria-label": `The number is ${sheet.number}` }, sheet.number) : null,
        el("p", { class: "muted" }, pageText("account.consent.waiting_open")),
        el("p", { class: "muted wait" }, spinner(), pageText("account.consent.waiting_ends")),
      ];
      footer = [closeButton];
    } else {
      middle = this.#settled(sheet);
      footer = [closeButton];
    }
    return el(
      "div",
      { class: "sheet wide consent", role: "dialog", "aria-modal": "true", "aria-labelledby": "consent-title", "data-phase": sheet.phase, "data-scroll": "sheet" },
      el("p", { class: "t-over" }, pageText("account.consent.page_title")),
      el("h2", { id: "consent-title", class: "t-title" }, title),
      ...middle,
      el("div", { class: "acts" }, ...footer),
    );
  }

  #settled(sheet: Sheet): Child[] {
    const r = sheet.request;
    if (sheet.phase === "approved") {
      const finish = !sheet.delivered && r.redirect_on === "web" && !r.redirect_to;
      const tier = this.#host.tier();
      const address = tier
        ? tier.accountHost
          ? `${tier.accountHost}/account/agents/authorize?oauth_request_id=${encodeURIComponent(r.oauth_request_id)}`
          : `${tier.console}/dashboard/myprofile/vault/authorize?oauth_request_id=${encodeURIComponent(r.oauth_request_id)}`
        : "";
      return [
        el("h3", { "data-settled": "approved" }, icon("check", 20), pageText("account.consent.approved_title")),
        el("p", null, sheet.delivered ? `${r.agent} is connected.` : pageText("account.consent.approved_body", { agent: r.agent })),
        finish
          ? [
              el("p", null, `Your browser finishes connecting ${r.agent}. If you closed that tab, open it again.`),
              button("Open in browser", "outline", () => void this.#host.native.openAuthorize(address).catch(() => undefined)),
            ]
          : null,
      ];
    }
    if (sheet.phase === "denied") {
      return [el("h3", { "data-settled": "denied" }, pageText("account.consent.denied_title")), el("p", null, pageText("account.consent.denied_body"))];
    }
    return [el("h3", { "data-settled": "expired" }, pageText("account.consent.expired_title")), el("p", null, pageText("account.consent.expired_body"))];
  }

  #who(r: ConsentRequest): HTMLElement {
    const row = (label: string, ...value: Child[]) => el("div", { class: "kv" }, el("dt", null, label), el("dd", null, ...value));
    const place = placeText(r.place);
    return el(
      "section",
      { class: "who" },
      el("h3", null, pageText("account.consent.who")),
      el(
        "dl",
        null,
        row(pageText("account.consent.agent"), r.agent, r.named_by_itself ? el("span", { class: "muted" }, ` ${pageText("account.consent.named_itself")}`) : null),
        r.app ? row(pageText("account.consent.app"), r.app) : null,
        row(pageText("account.consent.runs"), pageText(r.hosted ? "account.consent.runs_hosted" : "account.consent.runs_local")),
        r.network ? row(r.binding === "first_use" ? pageText("account.consent.network_yours") : pageText("account.consent.network"), el("span", { class: "mono" }, r.network)) : null,
        place ? row(pageText("account.consent.place"), place, el("span", { class: "muted" }, " IP geolocation by DB-IP")) : null,
      ),
    );
  }

  #newNetwork(sheet: Sheet): HTMLElement | null {
    const r = sheet.request;
    if (!r.existing_grant_id) return null;
    const where = r.new_network ? [r.new_network.masked, placeText(r.new_network.place)].filter(Boolean).join(", ") : "";
    const heading =
      where === "" && r.binding === "first_use" ? pageText("account.consent.new_network_first_use") : pageText("account.consent.new_network", { where: where || r.network });
    const radio = (value: "add" | "replace", label: string) =>
      el(
        "label",
        { class: "radio" },
        el("input", {
          type: "radio",
          name: "network-choice",
          "data-key": `network-choice-${value}`,
          checked: sheet.choice.network_choice === value,
          onchange: () => {
            sheet.choice.network_choice = value;
            this.draw();
          },
        }),
        label,
      );
    return el(
      "section",
      { class: "newnet" },
      el("h3", null, heading),
      el("p", null, pageText("account.consent.new_network_body", { agent: r.agent })),
      radio("add", pageText("account.consent.add_network")),
      radio("replace", pageText("account.consent.replace_network")),
    );
  }

  #inView(sheet: Sheet): RequestItem[] {
    const f = sheet.filters;
    return sheet.items.filter(
      (i) =>
        matches(i, sheet.search) &&
        (f.type === "" || i.item_type === f.type) &&
        (f.profile === "" || (i.profile?.key ?? "") === f.profile) &&
        (f.vault === "" || (i.vault?.id ?? "") === f.vault),
    );
  }

  #itemsSection(sheet: Sheet): HTMLElement {
    const search = el("input", {
      type: "search",
      "data-key": "search",
      placeholder: pageText("account.consent.search"),
      "aria-label": pageText("account.consent.search"),
      value: sheet.search,
      autocomplete: "off",
    });
    search.addEventListener("input", () => {
      sheet.search = search.value;
      this.#drawItems(sheet);
    });
    const filter = (key: "type" | "profile" | "vault", label: string, values: Array<[string, string]>) => {
      const unique = new Map(values.filter(([v]) => v !== ""));
      if (unique.size <= 1) return null;
      const select = el(
        "select",
        { "data-key": `filter-${key}`, "aria-label": label },
        el("option", { value: "" }, pageText("account.consent.filter_all")),
        [...unique].map(([v, name]) => el("option", { value: v, selected: sheet.filters[key] === v }, name)),
      );
      select.addEventListener("change", () => {
        sheet.filters[key] = select.value;
        this.#drawItems(sheet);
      });
      return el("label", { class: "filter" }, label, select);
    };
    const items = sheet.items;
    return el(
      "section",
      { class: "items" },
      el("h3", null, pageText("account.consent.items")),
      el(
        "div",
        { class: "row" },
        search,
        filter("type", pageText("account.consent.filter_type"), items.map((i) => [i.item_type, i.item_type])),
        filter("profile", pageText("account.consent.filter_profile"), items.map((i) => [i.profile?.key ?? "", profileKindText(i.profile?.kind ?? "", i.profile?.name)])),
        filter("vault", pageText("account.consent.filter_vault"), items.map((i) => [i.vault?.id ?? "", i.vault?.name ?? ""])),
      ),
      el("div", { class: "itemsbody", "data-part": "items", "data-scroll": "items" }, this.#itemList(sheet)),
    );
  }

  #itemList(sheet: Sheet): Child[] {
    if (sheet.items.length === 0) return [el("p", { class: "muted" }, pageText("account.consent.no_items"))];
    const view = this.#inView(sheet);
    const c = sheet.choice;
    const redraw = () => this.draw();
    return [
      el(
        "div",
        { class: "row" },
        button(pageText("account.consent.select_all"), "ghost sm", () => {
          selectAll(c, view);
          redraw();
        }, { disabled: sheet.busy }),
        c.chosen.size > 0
          ? button(pageText("account.consent.clear"), "ghost sm", () => {
              c.chosen.clear();
              redraw();
            }, { disabled: sheet.busy })
          : null,
      ),
      c.applied ? el("p", { class: "muted", role: "status" }, pageText("account.consent.applied")) : null,
      view.length === 0 ? el("p", { class: "muted" }, pageText("account.consent.none_match")) : null,
      el("ul", { class: "consentitems" }, view.map((item) => this.#itemRow(sheet, item))),
    ];
  }

  #itemRow(sheet: Sheet, item: RequestItem): HTMLElement {
    const c = sheet.choice;
    const chosen = c.chosen.get(item.item_id);
    const id = item.item_id;
    const where = item.device_only ? "This computer" : item.vault?.name || profileKindText(item.profile?.kind ?? "", item.profile?.name);
    const box = el("input", {
      type: "checkbox",
      "data-key": `item-${id}`,
      checked: chosen !== undefined,
      disabled: sheet.busy || (item.unavailable !== null && !chosen),
      "aria-label": item.title,
      onchange: () => {
        toggleItem(c, item);
        this.draw();
      },
    });
    return el(
      "li",
      { class: chosen ? "citem on" : "citem", "data-item": id },
      el(
        "label",
        { class: "row" },
        box,
        el("strong", null, item.title),
        el("span", { class: "muted" }, [item.item_type, where].filter(Boolean).join(" · ")),
        item.device_only ? el("span", { class: "badge" }, "Stays on this computer") : null,
      ),
      item.unavailable ? el("p", { class: "muted" }, unavailableText(item.unavailable.code, item.unavailable.why)) : null,
      chosen ? this.#chips(sheet, item) : null,
    );
  }

  #chips(sheet: Sheet, item: RequestItem): Child[] {
    const c = sheet.choice;
    const chosen = c.chosen.get(item.item_id)!;
    const group = (kind: "permissions" | "channels", label: string, order: readonly string[], words: (v: string) => string) => {
      const o = item[kind];
      const refused = o.refused.filter((r) => order.includes(r.value));
      const shown = order.filter((v) => o.allowed.includes(v) || refused.some((r) => r.value === v));
      if (shown.length === 0) return null;
      const reasons = new Map<string, string[]>();
      for (const r of refused) {
        const why = refusalReasonText(r.reason, r.why);
        reasons.set(why, [...(reasons.get(why) ?? []), words(r.value)]);
      }
      return el(
        "div",
        { class: "chips", role: "group", "aria-label": label },
        el("span", { class: "muted" }, label),
        shown.map((v) => {
          const off = !o.allowed.includes(v);
          const on = chosen[kind].includes(v);
          return el(
            "button",
            {
              type: "button",
              class: on ? "chip on" : "chip",
              "aria-pressed": String(on),
              "data-key": `${kind}-${item.item_id}-${v}`,
              "data-chip": v,
              disabled: off || sheet.busy,
              onclick: () => {
                toggleOption(c, item, kind, v);
                this.draw();
              },
            },
            words(v),
          );
        }),
        [...reasons].map(([why, names]) => el("p", { class: "muted" }, `${names.join(", ")}: ${why}`)),
      );
    };
    const every = itemAsksEveryTime(c, item);
    const radio = (value: boolean, label: string, hint: string) =>
      el(
        "label",
        { class: "radio" },
        el("input", {
          type: "radio",
          name: `every-${item.item_id}`,
          "data-key": `every-${item.item_id}-${value ? "each" : "period"}`,
          checked: every === value,
          disabled: sheet.busy || (!value && item.approve_every_use),
          onchange: () => {
            setEveryUse(c, item, value);
            this.draw();
          },
        }),
        label,
        el("span", { class: "muted" }, ` ${hint}`),
      );
    return [
      group("permissions", pageText("account.consent.permissions"), permissionOrder, permissionText),
      group("channels", pageText("account.consent.channels"), channelOrder, channelText),
      el(
        "div",
        { class: "every", role: "radiogroup", "aria-label": pageText("account.consent.ask_label") },
        el("span", { class: "muted" }, pageText("account.consent.ask_label")),
        radio(true, pageText("account.consent.ask_every"), pageText("account.consent.ask_every_hint")),
        radio(false, pageText("account.consent.ask_period"), pageText("account.consent.ask_period_hint")),
        item.approve_every_use ? el("p", { class: "muted" }, pageText("account.consent.ask_locked")) : null,
      ),
      c.chosen.size > 1
        ? button(pageText("account.consent.apply_all"), "ghost sm", () => {
            applyToAll(c, item, sheet.items);
            this.draw();
          }, { disabled: sheet.busy })
        : null,
    ];
  }

  #conditions(sheet: Sheet): HTMLElement {
    const r = sheet.request;
    const c = sheet.choice;
    const redraw = () => this.draw();
    const duration = el(
      "select",
      { "data-key": "duration", "aria-label": pageText("account.share.duration") },
      r.durations.map((d) => el("option", { value: d === null ? "" : String(d), selected: c.duration_days === d }, durationText(d))),
    );
    duration.addEventListener("change", () => {
      c.duration_days = duration.value === "" ? null : Number(duration.value);
    });
    const thisLabel =
      r.binding === "first_use"
        ? pageText("account.consent.net_this_first_use")
        : r.network
          ? pageText("account.consent.net_this", { network: r.network })
          : pageText("account.consent.net_this_plain");
    const modeLabel: Record<string, string> = { this: thisLabel, chosen: pageText("account.consent.net_chosen"), any: pageText("account.consent.net_any") };
    const cidrs = el("textarea", { "data-key": "cidrs", rows: "3", "aria-label": pageText("account.consent.net_chosen"), placeholder: "203.0.113.0/24" });
    cidrs.value = c.cidrs;
    cidrs.addEventListener("input", () => (c.cidrs = cidrs.value));
    const codes = splitList(c.countries).map((x) => x.toUpperCase());
    const addCountry = el(
      "select",
      { "data-key": "country-add", "aria-label": "Add a country…", disabled: codes.length >= maxCountries },
      el("option", { value: "" }, "Add a country…"),
      countryTable()
        .filter(([code]) => !codes.includes(code))
        .map(([code, name]) => el("option", { value: code }, `${name} (${code})`)),
    );
    addCountry.addEventListener("change", () => {
      if (addCountry.value === "") return;
      c.countries = [...codes, addCountry.value].join(", ");
      redraw();
    });
    const devices = deviceOptions(r);
    const deviceSelect = el(
      "select",
      { "data-key": "devices", "aria-label": pageText("account.consent.devices") },
      devices.map((d) => el("option", { value: d.value, selected: c.devices === d.value }, d.label)),
    );
    deviceSelect.addEventListener("change", () => (c.devices = deviceSelect.value));
    return el(
      "section",
      { class: "conditions" },
      el("h3", null, pageText("account.consent.conditions")),
      el("label", { class: "field" }, pageText("account.share.duration"), duration),
      el(
        "fieldset",
        null,
        el("legend", null, pageText("account.consent.networks")),
        r.network_modes.map((mode) =>
          el(
            "label",
            { class: "radio" },
            el("input", {
              type: "radio",
              name: "network-mode",
              "data-key": `network-${mode}`,
              checked: c.network_mode === mode,
              onchange: () => {
                c.network_mode = mode;
                redraw();
              },
            }),
            modeLabel[mode],
          ),
        ),
        c.network_mode === "chosen" ? [cidrs, el("p", { class: "muted" }, pageText("account.consent.net_chosen_hint"))] : null,
        c.network_mode === "any"
          ? [
              notice("warn", "alert", null, pageText("account.consent.net_any_warning")),
              el(
                "label",
                { class: "check" },
                el("input", {
                  type: "checkbox",
                  "data-key": "any-confirmed",
                  checked: c.any_confirmed,
                  onchange: (e: Event) => (c.any_confirmed = (e.target as HTMLInputElement).checked),
                }),
                pageText("account.consent.net_any_confirm"),
              ),
            ]
          : null,
      ),
      el(
        "div",
        { class: "countries" },
        el("span", null, pageText("account.share.countries")),
        el(
          "div",
          { class: "chips" },
          codes.map((code) =>
            el(
              "span",
              { class: "chip on" },
              `${countryName(code)} (${code})`,
              el(
                "button",
                {
                  type: "button",
                  class: "ib",
                  "aria-label": `Remove ${countryName(code)}`,
                  onclick: () => {
                    c.countries = codes.filter((x) => x !== code).join(", ");
                    redraw();
                  },
                },
                icon("x", 14),
              ),
            ),
          ),
        ),
        addCountry,
        el("p", { class: "muted" }, "Choose one or more. None chosen: any country."),
      ),
      devices.length > 0 ? el("label", { class: "field" }, pageText("account.consent.devices"), deviceSelect) : null,
      el(
        "label",
        { class: "check" },
        el("input", {
          type: "checkbox",
          "data-key": "every-use",
          checked: c.approve_every_use,
          onchange: (e: Event) => {
            setEveryUseCondition(c, (e.target as HTMLInputElement).checked);
            redraw();
          },
        }),
        pageText("account.consent.every_use"),
        el("span", { class: "muted" }, ` ${pageText("account.consent.every_use_hint")}`),
      ),
    );
  }

  // ---- The Agents view's parts ------------------------------------------------------------------

  waitingSection(): HTMLElement | null {
    if (this.pending.length === 0) return null;
    return el(
      "section",
      { class: "card pad", "data-section": "waiting" },
      el("h2", { class: "t-head" }, "Waiting for you"),
      this.pending.map((r) => {
        const from = [placeText(r.place), r.network].filter(Boolean).join(", ");
        return el(
          "div",
          { class: "setrow" },
          el("p", null, `${r.agent} asks to use items from your vault.`),
          from ? el("p", { class: "muted" }, `From ${from}`) : null,
          button("Review", "primary sm", () => void this.openSheet(r.id), { label: `Review the request from ${r.agent}` }),
        );
      }),
    );
  }

  openFirst(): boolean {
    const first = this.pending[0];
    if (!first) return false;
    void this.openSheet(first.id);
    return true;
  }

  // The server grants of the list "What agents can use".
  grantRows(): Child[] {
    const rows: Child[] = [];
    for (const g of this.grants ?? []) {
      const v = obj(g);
      if (!v) continue;
      const client = obj(v.client) ?? {};
      const name = text(client.name) || text(v.client_name) || "An agent";
      const every = obj(v.conditions)?.approve_every_use === true;
      const ends = text(v.ends_at) || text(v.expires_at);
      const oauth = text(v.oauth_client_id);
      rows.push(
        el(
          "div",
          { class: "setrow", "data-grant": text(v.id) },
          el("strong", null, name),
          el(
            "ul",
            null,
            list(v.items).map((raw) => {
              const i = obj(raw) ?? {};
              const perms = list(i.permissions).map((p) => permissionText(String(p))).join(", ");
              const chans = list(i.channels).map((p) => channelText(String(p))).join(", ");
              const flag = typeof i.approve_every_use === "boolean" ? i.approve_every_use : every;
              return el("li", null, `${text(i.title) || text(i.item_title)} — ${perms}${chans ? ` · ${chans}` : ""} · ${flag ? "Every time" : "For the approved period"}`);
            }),
          ),
          el("p", { class: "muted" }, ends && !Number.isNaN(Date.parse(ends)) ? `Until ${dayText(Date.parse(ends))}` : "Until you stop it"),
          button("Edit on the web", "ghost sm", () => this.#host.openWeb("/account/agents")),
          oauth ? button("Disconnect", "outline sm", () => void this.#disconnect(oauth, name)) : null,
        ),
      );
    }
    return rows;
  }

  async #disconnect(oauthClientId: string, name: string): Promise<void> {
    const client = this.#host.client();
    if (!client) return;
    try {
      const answer = await client.disconnectAgent(oauthClientId);
      this.grants = Array.isArray(answer) ? answer : list(obj(answer)?.grants);
      this.#host.toast(`${name} is disconnected. It can no longer use your vault.`, "ok", 5);
    } catch (failure) {
      this.#host.toast(failureText(failure), "warn", 6);
    }
    this.#host.redraw();
  }
}
