// An agent's authorization request as the consent sheet reads it, the person's choice over it,
// the checks before it is sent and the bodies that go out. No drawing here.
import { pageText, problemText } from "../base/catalogue";
import { list, obj, text } from "./host";

export const permissionOrder = ["see", "use", "write", "sign"] as const;
export const channelOrder = ["http", "shell", "ssh", "browser", "db"] as const;
export const maxItems = 1000;
export const maxCountries = 50;

export interface Refused {
  value: string;
  reason: string;
  why: string | null;
}

export interface Options {
  allowed: string[];
  refused: Refused[];
  default: string[];
}

export interface Profile {
  key: string;
  kind: string;
  name: string | null;
}

export interface RequestItem {
  item_id: string;
  title: string;
  item_type: string;
  hosts: string[];
  device_only: boolean;
  vault: { id: string; name: string } | null;
  profile: Profile | null;
  unavailable: { code: string; why: string } | null;
  approve_every_use: boolean;
  permissions: Options;
  channels: Options;
}

export interface Place {
  city: string;
  region: string;
  country: string;
}

export interface DeviceOption {
  value: string;
  label: string;
}

export interface Conditions {
  duration_days: number | null;
  network_mode: string;
  cidrs: string;
  countries: string;
  devices: string;
  approve_every_use: boolean;
}

export interface Prefill {
  items: Array<{ item_id: string; permissions: string[] | null; channels: string[] | null; hosts: string[] | null; commands: string[] | null; approve_every_use: boolean | null }>;
  conditions: Record<string, unknown> | null;
}

export interface ConsentRequest {
  id: string;
  status: string;
  expires_at: number | null;
  approval: { method: string; number: string | null } | null;
  oauth_request_id: string;
  agent: string;
  named_by_itself: boolean;
  app: string;
  client_id: string;
  redirect_host: string;
  redirect_kind: string;
  hosted: boolean;
  network: string;
  place: Place | null;
  binding: "first_use" | "request";
  new_network: { masked: string; place: Place | null } | null;
  where: string;
  device: { id: string; name: string } | null;
  answer_surface: string;
  redirect_on: string;
  redirect_to: string | null;
  existing_grant_id: string | null;
  items: RequestItem[];
  requested_item_ids: string[];
  prefill: Prefill | null;
  durations: Array<number | null>;
  network_modes: string[];
  devices: DeviceOption[];
  defaults: Record<string, unknown> | null;
  local_item_rules: Record<string, { permissions: Options; channels: Options }>;
}

function strings(value: unknown): string[] {
  return list(value).filter((v): v is string => typeof v === "string");
}

function readOptions(value: unknown): Options {
  const v = obj(value);
  const refused: Refused[] = [];
  for (const r of list(v?.refused)) {
    const e = obj(r);
    if (e && typeof e.value === "string") refused.push({ value: e.value, reason: text(e.reason), why: typeof e.why === "string" ? e.why : null });
  }
  return { allowed: strings(v?.allowed), refused, default: strings(v?.default) };
}

function readPlace(value: unknown): Place | null {
  const v = obj(value);
  return v ? { city: text(v.city), region: text(v.region), country: text(v.country) } : null;
}

function readProfile(value: unknown): Profile | null {
  if (typeof value === "string") {
    return { key: value, kind: ["personal", "organization", "shared"].includes(value) ? value : "personal", name: null };
  }
  const v = obj(value);
  if (!v) return null;
  return { key: text(v.key), kind: text(v.kind) || "personal", name: typeof v.name === "string" ? v.name : null };
}

function readItem(value: unknown): RequestItem | null {
  const v = obj(value);
  if (!v || typeof v.item_id !== "string") return null;
  const vault = obj(v.vault);
  const unavailable = obj(v.unavailable);
  return {
    item_id: v.item_id,
    title: text(v.title),
    item_type: text(v.item_type),
    hosts: strings(v.hosts),
    device_only: v.device_only === true,
    vault: vault ? { id: text(vault.id), name: text(vault.name) } : null,
    profile: readProfile(v.profile),
    unavailable: unavailable ? { code: text(unavailable.code), why: text(unavailable.why) } : null,
    approve_every_use: v.approve_every_use === true,
    permissions: readOptions(v.permissions),
    channels: readOptions(v.channels),
  };
}

function readTime(value: unknown): number | null {
  if (typeof value === "number") return value < 1e12 ? value * 1000 : value;
  if (typeof value === "string") {
    const t = Date.parse(value);
    return Number.isNaN(t) ? null : t;
  }
  return null;
}

// Lenient: what is missing reads as empty; only a request with no id fails.
export function readConsentRequest(value: unknown): ConsentRequest {
  const v = obj(value);
  const id = text(v?.id) || text(v?.request_id);
  if (!v || id === "") throw new Error("The request could not be read.");
  const client = obj(v.client) ?? {};
  const network = typeof v.network === "string" ? v.network : text(obj(v.network)?.masked);
  const nn = obj(v.new_network);
  const rules = obj(v.rules) ?? {};
  const approval = obj(v.approval);
  const binding =
    v.network_binding === "first_use" || v.network_binding === "request"
      ? v.network_binding
      : typeof v.hosted_binding_note === "string" && v.hosted_binding_note !== ""
        ? "first_use"
        : "request";
  const prefill = obj(v.prefill);
  const localRules: ConsentRequest["local_item_rules"] = {};
  for (const [type, rule] of Object.entries(obj(rules.local_item_rules) ?? {})) {
    localRules[type] = { permissions: readOptions(obj(rule)?.permissions), channels: readOptions(obj(rule)?.channels) };
  }
  const durations = Array.isArray(rules.durations)
    ? rules.durations.filter((d): d is number | null => d === null || (typeof d === "number" && d > 0))
    : [7, 30, 90, null];
  const modes = strings(rules.network_modes).filter((m) => ["this", "chosen", "any"].includes(m));
  const devices: DeviceOption[] = [];
  for (const d of list(rules.devices)) {
    const e = obj(d);
    if (e && typeof e.value === "string") devices.push({ value: e.value, label: text(e.label) || e.value });
  }
  return {
    id,
    status: text(v.status),
    expires_at: readTime(v.expires_at),
    approval: approval ? { method: text(approval.method), number: approval.number === undefined || approval.number === null ? null : String(approval.number) } : null,
    oauth_request_id: text(v.oauth_request_id),
    agent: text(client.name) || text(v.client_name) || "An agent",
    named_by_itself: client.named_by_itself === true,
    app: text(client.app) || text(client.redirect_host),
    client_id: text(client.client_id),
    redirect_host: text(client.redirect_host),
    redirect_kind: text(client.redirect_kind),
    hosted: v.client_class === "hosted",
    network,
    place: readPlace(v.place),
    binding,
    new_network: nn ? { masked: text(nn.masked) || text(nn.network), place: readPlace(nn.place) } : null,
    where: text(v.where),
    device: obj(v.device) ? { id: text(obj(v.device)!.id), name: text(obj(v.device)!.name) } : null,
    answer_surface: text(obj(v.answer_on)?.surface),
    redirect_on: text(v.redirect_on),
    redirect_to: typeof v.redirect_to === "string" && v.redirect_to !== "" ? v.redirect_to : null,
    existing_grant_id: typeof v.existing_grant_id === "string" && v.existing_grant_id !== "" ? v.existing_grant_id : null,
    items: list(v.items).map(readItem).filter((i): i is RequestItem => i !== null),
    requested_item_ids: strings(v.requested_item_ids),
    prefill: prefill
      ? {
          items: list(prefill.items)
            .map(obj)
            .filter((p): p is Record<string, unknown> => p !== null && typeof p.item_id === "string")
            .map((p) => ({
              item_id: p.item_id as string,
              permissions: Array.isArray(p.permissions) ? strings(p.permissions) : null,
              channels: Array.isArray(p.channels) ? strings(p.channels) : null,
              hosts: Array.isArray(p.hosts) ? strings(p.hosts) : null,
              commands: Array.isArray(p.commands) ? strings(p.commands) : null,
              approve_every_use: typeof p.approve_every_use === "boolean" ? p.approve_every_use : null,
            })),
          conditions: obj(prefill.conditions),
        }
      : null,
    durations,
    network_modes: modes.length > 0 ? modes : ["this", "chosen", "any"],
    devices,
    defaults: obj(rules.defaults),
    local_item_rules: localRules,
  };
}

export function settledStatus(r: ConsentRequest, now: number): "approved" | "denied" | "expired" | null {
  if (r.status === "approved" || r.status === "denied" || r.status === "expired") return r.status;
  if (r.expires_at !== null && now >= r.expires_at) return "expired";
  return null;
}

// The items the sheet lists: the request's own (device-only ones dropped), and for an agent on
// this computer every local item whose type has a rule, as a device-only item.
export function sheetItems(r: ConsentRequest, localItems: unknown[]): RequestItem[] {
  const items = r.items.filter((i) => !i.device_only);
  if (r.hosted) return items;
  for (const raw of localItems) {
    const v = obj(raw);
    const type = text(v?.item_type) || text(v?.type);
    const rule = r.local_item_rules[type];
    const id = text(v?.id) || text(v?.item_id);
    if (!v || !rule || id === "") continue;
    const fields = obj(v.fields) ?? {};
    const hosts = [...strings(v.hosts), ...[fields.url, fields.host].filter((h): h is string => typeof h === "string" && h !== "")];
    items.push({
      item_id: id,
      title: text(v.title),
      item_type: type,
      hosts,
      device_only: true,
      vault: null,
      profile: { key: "device", kind: "device", name: null },
      unavailable: null,
      approve_every_use: false,
      permissions: rule.permissions,
      channels: rule.channels,
    });
  }
  return items;
}

export interface ChosenItem {
  item_id: string;
  permissions: string[];
  channels: string[];
  hosts: string[];
  commands?: string[];
  approve_every_use?: boolean;
}

export interface Choice {
  chosen: Map<string, ChosenItem>;
  duration_days: number | null;
  network_mode: string;
  cidrs: string;
  countries: string;
  devices: string;
  approve_every_use: boolean;
  any_confirmed: boolean;
  network_choice: "add" | "replace" | null;
  applied: boolean;
}

function ordered(values: string[], order: readonly string[]): string[] {
  return order.filter((o) => values.includes(o));
}

// An item chosen without a prefill: its defaults, else see and use (else sign), and http.
export function defaultChoice(item: RequestItem): ChosenItem {
  const allowed = (o: Options, values: string[]) => values.filter((v) => o.allowed.includes(v));
  let permissions = allowed(item.permissions, item.permissions.default);
  if (permissions.length === 0) permissions = allowed(item.permissions, ["see", "use"]);
  if (permissions.length === 0) permissions = allowed(item.permissions, ["sign"]);
  let channels = allowed(item.channels, item.channels.default);
  if (channels.length === 0) channels = allowed(item.channels, ["http"]);
  const c: ChosenItem = { item_id: item.item_id, permissions: ordered(permissions, permissionOrder), channels: ordered(channels, channelOrder), hosts: [...item.hosts] };
  if (c.permissions.includes("sign") || item.approve_every_use) c.approve_every_use = true;
  return c;
}

function available(item: RequestItem): boolean {
  return item.unavailable === null;
}

export function deviceOptions(r: ConsentRequest): DeviceOption[] {
  if (r.devices.length > 0) return r.devices;
  if (!r.hosted) {
    return [
      { value: "this_computer", label: pageText("account.consent.dev_this_computer") },
      { value: "any", label: pageText("account.consent.dev_any") },
    ];
  }
  return [];
}

function layConditions(c: Choice, over: Record<string, unknown> | null): void {
  if (!over) return;
  if (over.duration_days === null || typeof over.duration_days === "number") c.duration_days = over.duration_days as number | null;
  const networks = obj(over.networks);
  if (networks && typeof networks.mode === "string") c.network_mode = networks.mode;
  if (networks && Array.isArray(networks.cidrs)) c.cidrs = strings(networks.cidrs).join("\n");
  if (Array.isArray(over.countries)) c.countries = strings(over.countries).join(", ");
  if (typeof over.devices === "string") c.devices = over.devices;
  if (typeof over.approve_every_use === "boolean") c.approve_every_use = over.approve_every_use;
}

export function initialChoice(r: ConsentRequest, items: RequestItem[]): Choice {
  const byId = new Map(items.map((i) => [i.item_id, i]));
  const c: Choice = {
    chosen: new Map(),
    duration_days: 30,
    network_mode: "this",
    cidrs: "",
    countries: "",
    devices: deviceOptions(r)[0]?.value ?? "any",
    approve_every_use: false,
    any_confirmed: false,
    network_choice: r.existing_grant_id ? "add" : null,
    applied: false,
  };
  const prefilled = (r.prefill?.items ?? []).filter((p) => byId.has(p.item_id));
  if (prefilled.length > 0) {
    for (const p of prefilled) {
      const item = byId.get(p.item_id)!;
      const base = defaultChoice(item);
      const chosen: ChosenItem = {
        item_id: item.item_id,
        permissions: p.permissions ? ordered(p.permissions.filter((x) => item.permissions.allowed.includes(x)), permissionOrder) : base.permissions,
        channels: p.channels ? ordered(p.channels.filter((x) => item.channels.allowed.includes(x)), channelOrder) : base.channels,
        hosts: p.hosts && p.hosts.length > 0 ? p.hosts.filter((h) => item.hosts.includes(h)) : [...item.hosts],
      };
      if (p.commands && item.item_type === "server" && chosen.channels.includes("ssh")) chosen.commands = p.commands;
      if (p.approve_every_use !== null) chosen.approve_every_use = p.approve_every_use;
      else if (base.approve_every_use) chosen.approve_every_use = true;
      c.chosen.set(item.item_id, chosen);
    }
  } else {
    const requested = r.requested_item_ids.filter((id) => byId.has(id));
    const ids = requested.length > 0 ? requested : items.length === 1 ? [items[0].item_id] : [];
    for (const id of ids) {
      const item = byId.get(id)!;
      if (available(item)) c.chosen.set(id, defaultChoice(item));
    }
  }
  layConditions(c, r.defaults);
  layConditions(c, r.prefill?.conditions ?? null);
  if (!r.network_modes.includes(c.network_mode)) c.network_mode = r.network_modes[0];
  const prefillNetworks = obj(r.prefill?.conditions?.networks);
  c.any_confirmed = c.network_mode === "any" && prefillNetworks !== null;
  return c;
}

// Ticks or unticks one permission or channel of a chosen item; giving an item sign makes it ask
// on every use.
export function toggleOption(c: Choice, item: RequestItem, kind: "permissions" | "channels", value: string): void {
  const chosen = c.chosen.get(item.item_id);
  if (!chosen || !item[kind].allowed.includes(value)) return;
  const had = chosen[kind].includes(value);
  const next = had ? chosen[kind].filter((v) => v !== value) : [...chosen[kind], value];
  chosen[kind] = ordered(next, kind === "permissions" ? permissionOrder : channelOrder);
  if (kind === "permissions" && !had && value === "sign") chosen.approve_every_use = true;
}

export function toggleItem(c: Choice, item: RequestItem): void {
  if (c.chosen.has(item.item_id)) c.chosen.delete(item.item_id);
  else if (available(item)) c.chosen.set(item.item_id, defaultChoice(item));
}

export function selectAll(c: Choice, inView: RequestItem[]): void {
  for (const item of inView) if (available(item) && !c.chosen.has(item.item_id)) c.chosen.set(item.item_id, defaultChoice(item));
}

// The item's every-use choice; the period on one item while every use is the condition turns the
// condition off and makes every other chosen item ask each time.
export function setEveryUse(c: Choice, item: RequestItem, every: boolean): void {
  const chosen = c.chosen.get(item.item_id);
  if (!chosen) return;
  if (!every && item.approve_every_use) return;
  chosen.approve_every_use = every;
  if (!every && c.approve_every_use) {
    c.approve_every_use = false;
    for (const other of c.chosen.values()) if (other !== chosen) other.approve_every_use = true;
  }
}

export function setEveryUseCondition(c: Choice, on: boolean): void {
  c.approve_every_use = on;
  if (on) for (const chosen of c.chosen.values()) delete chosen.approve_every_use;
}

export function itemAsksEveryTime(c: Choice, item: RequestItem): boolean {
  if (c.approve_every_use || item.approve_every_use) return true;
  return c.chosen.get(item.item_id)?.approve_every_use === true;
}

export function applyToAll(c: Choice, from: RequestItem, items: RequestItem[]): void {
  const source = c.chosen.get(from.item_id);
  if (!source) return;
  for (const item of items) {
    const chosen = c.chosen.get(item.item_id);
    if (!chosen || chosen === source) continue;
    const hadSign = chosen.permissions.includes("sign");
    chosen.permissions = source.permissions.filter((p) => item.permissions.allowed.includes(p));
    chosen.channels = source.channels.filter((p) => item.channels.allowed.includes(p));
    if (source.approve_every_use === undefined) delete chosen.approve_every_use;
    else chosen.approve_every_use = source.approve_every_use || item.approve_every_use;
    if (!hadSign && chosen.permissions.includes("sign")) chosen.approve_every_use = true;
  }
  c.applied = true;
}

export function splitList(value: string): string[] {
  const out: string[] = [];
  for (const part of value.split(/[\s,]+/)) if (part !== "" && !out.includes(part)) out.push(part);
  return out;
}

export function isIpRange(value: string): boolean {
  const [address, prefix, ...rest] = value.split("/");
  if (rest.length > 0) return false;
  const prefixOk = (max: number) => prefix === undefined || (/^[0-9]{1,3}$/.test(prefix) && Number(prefix) <= max);
  if (address.includes(":")) return /^[0-9A-Fa-f:]+$/.test(address) && prefixOk(128);
  const parts = address.split(".");
  return parts.length === 4 && parts.every((p) => /^[0-9]{1,3}$/.test(p) && Number(p) <= 255) && prefixOk(32);
}

// The first reason the choice cannot be sent, in the person's words; null when it can.
export function choiceProblem(c: Choice, items: RequestItem[]): string | null {
  if (c.chosen.size === 0) return problemText("no_items");
  if (c.chosen.size > maxItems) return problemText("too_many_items");
  const byId = new Map(items.map((i) => [i.item_id, i]));
  for (const chosen of c.chosen.values()) {
    if (chosen.permissions.length === 0) return problemText("nothing_allowed", { title: byId.get(chosen.item_id)?.title ?? chosen.item_id });
  }
  if (c.network_mode === "chosen") {
    const ranges = splitList(c.cidrs);
    for (const range of ranges) if (!isIpRange(range)) return problemText("bad_cidr", { value: range });
    if (ranges.length === 0) return problemText("no_cidr");
  }
  if (c.network_mode === "any" && !c.any_confirmed) return problemText("any_unconfirmed");
  for (const code of splitList(c.countries)) if (!/^[A-Za-z]{2}$/.test(code)) return problemText("bad_country", { value: code });
  return null;
}

function countries(c: Choice): string[] {
  const out: string[] = [];
  for (const code of splitList(c.countries).map((x) => x.toUpperCase())) if (!out.includes(code)) out.push(code);
  return out;
}

function sentItem(chosen: ChosenItem, item: RequestItem, withFlag: boolean): Record<string, unknown> {
  const out: Record<string, unknown> = {
    item_id: chosen.item_id,
    permissions: chosen.permissions.filter((p) => item.permissions.allowed.includes(p)),
    channels: chosen.channels.filter((p) => item.channels.allowed.includes(p)),
    hosts: chosen.hosts.filter((h) => item.hosts.includes(h)),
  };
  if (chosen.commands) out.commands = chosen.commands;
  if (withFlag && chosen.approve_every_use !== undefined) out.approve_every_use = chosen.approve_every_use;
  return out;
}

export function consentBody(c: Choice, items: RequestItem[], r: ConsentRequest): Record<string, unknown> {
  const byId = new Map(items.map((i) => [i.item_id, i]));
  const sent: Record<string, unknown>[] = [];
  for (const chosen of c.chosen.values()) {
    const item = byId.get(chosen.item_id);
    if (item && !item.device_only) sent.push(sentItem(chosen, item, !c.approve_every_use));
  }
  const networks: Record<string, unknown> = { mode: c.network_mode, cidrs: c.network_mode === "chosen" ? splitList(c.cidrs) : [] };
  if (c.network_mode === "any") networks.any_confirmed = true;
  const body: Record<string, unknown> = {
    items: sent,
    conditions: { duration_days: c.duration_days, networks, countries: countries(c), devices: c.devices, approve_every_use: c.approve_every_use },
  };
  if (r.existing_grant_id) body.network_choice = c.network_choice ?? "add";
  return body;
}

// The grant of this computer's own items that the core records once the phone approved.
export function localGrant(c: Choice, items: RequestItem[], r: ConsentRequest, method: string): Record<string, unknown> | null {
  const byId = new Map(items.map((i) => [i.item_id, i]));
  const local: Record<string, unknown>[] = [];
  let anyEvery = c.approve_every_use;
  for (const chosen of c.chosen.values()) {
    const item = byId.get(chosen.item_id);
    if (!item?.device_only) continue;
    local.push(sentItem(chosen, item, false));
    if (itemAsksEveryTime(c, item)) anyEvery = true;
  }
  if (local.length === 0) return null;
  return {
    request_id: r.id,
    client_id: r.client_id,
    agent: r.agent,
    items: local,
    conditions: {
      duration_days: c.duration_days,
      networks: { mode: c.network_mode, cidrs: c.network_mode === "chosen" ? splitList(c.cidrs) : [] },
      countries: countries(c),
      devices: c.devices,
      approve_every_use: anyEvery,
    },
    phone: method === "yes_no" ? "yes_no" : "number",
  };
}

// The request is for this computer: not one answered on the web, and not one for another device.
export function forThisComputer(r: ConsentRequest, deviceId: string): boolean {
  if (r.where === "web") return false;
  if (r.where === "") return r.answer_surface !== "web";
  return r.device === null || r.device.id === "" || r.device.id === deviceId;
}

export function placeText(p: Place | null): string {
  if (!p) return "";
  const out: string[] = [];
  for (const part of [p.city, p.region, p.country]) if (part !== "" && !out.includes(part)) out.push(part);
  return out.join(", ");
}

export function matches(item: RequestItem, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return [item.title, item.item_type, ...item.hosts, item.vault?.name ?? "", item.profile?.name ?? ""].some((t) => t.toLowerCase().includes(q));
}
