// The page's one way to the native side: the object the desktop shell injects into the page
// before any script of ours runs. Commands go out by name with a JSON arguments object and come
// back as a promise; a failure rejects with the native side's text ("code: message").

export interface ShellEvent {
  payload: unknown;
}

export interface ShellChannel {
  onmessage: (message: unknown) => void;
}

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown> | null): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
  Channel?: new () => ShellChannel;
}

declare global {
  interface Window {
    tavlinShell?: ShellBridge;
  }
}

export interface PlatformTarget {
  target: string;
  name: string;
  version: string;
  // The desktops of the session, lower-cased ("ubuntu", "gnome"); none when it names none.
  desktop?: string[];
}

export const outsideTheApp = "Tavlin Zuzid runs inside its desktop app.";
export const agentToolsShapeRefused = "The app's agent tools answered in a shape this window does not read.";
export const sshStatusShapeRefused = "The app's ssh setup answered in a shape this window does not read.";

export type Stop = () => void;
type Args = Record<string, unknown>;

export interface OwnBrowser {
  running: boolean;
  address: string | null;
  browser: "chrome" | "edge" | "chromium" | null;
  browser_name: string | null;
  install: string;
}

export interface AgentToolsStatus {
  on: boolean;
  binary: string;
  kept_in: string;
  browser: string | null;
  browser_unreadable: boolean;
  browser_answers?: boolean;
  browser_unconfirmed?: true;
  cleanup_unfinished: boolean;
  revoke_unconfirmed: boolean;
  save_unproven: boolean;
  revoke_lost?: string;
  file?: "whole" | "missing" | "damaged" | "unreadable";
  own?: OwnBrowser;
}

export interface SshServer {
  item_id: string;
  title: string;
  ssh_host: string;
  host: string;
  port: number;
  asks_every_use: boolean;
}

export interface SshManaged {
  item_id: string;
  title: string;
  ssh_host: string;
  status: "installed" | "removed" | "failed" | null;
  reason: string | null;
  changed_at: string | null;
  jump: boolean;
  mode?: "sshd" | "user";
}

export interface SshStatus {
  on: boolean;
  line: string | null;
  servers: SshServer[];
  managed: SshManaged[];
}

export interface TerminalPart {
  invoke(command: string, args?: Args | null): Promise<unknown>;
  channel(handler: (message: unknown) => void): ShellChannel;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const fileStates = ["whole", "missing", "damaged", "unreadable"] as const;
const ownBrowsers = ["chrome", "edge", "chromium"] as const;

function readOwn(value: unknown): OwnBrowser | null {
  const v = record(value);
  if (!v || typeof v.running !== "boolean" || typeof v.install !== "string") return null;
  const address = v.address === undefined || v.address === null ? null : v.address;
  const name = v.browser_name === undefined || v.browser_name === null ? null : v.browser_name;
  const browser = v.browser === undefined || v.browser === null ? null : v.browser;
  if (address !== null && typeof address !== "string") return null;
  if (name !== null && typeof name !== "string") return null;
  if (browser !== null && !(ownBrowsers as readonly unknown[]).includes(browser)) return null;
  return { running: v.running, address, browser: browser as OwnBrowser["browser"], browser_name: name, install: v.install };
}

function optionalFlag(value: unknown): boolean | null {
  if (value === undefined) return false;
  return typeof value === "boolean" ? value : null;
}

// The agent-tools status as the page reads it; anything it cannot read fails whole.
export function readAgentTools(answer: unknown): AgentToolsStatus {
  const v = record(answer);
  if (!v || typeof v.on !== "boolean" || typeof v.binary !== "string" || typeof v.kept_in !== "string") {
    throw new Error(agentToolsShapeRefused);
  }
  const browser = v.browser === undefined || v.browser === null ? null : v.browser;
  if (browser !== null && typeof browser !== "string") throw new Error(agentToolsShapeRefused);
  if (v.browser_answers !== undefined && typeof v.browser_answers !== "boolean") throw new Error(agentToolsShapeRefused);
  if (v.browser_unconfirmed !== undefined && typeof v.browser_unconfirmed !== "boolean") {
    throw new Error(agentToolsShapeRefused);
  }
  const cleanup = optionalFlag(v.cleanup_unfinished);
  const revoke = optionalFlag(v.revoke_unconfirmed);
  const save = optionalFlag(v.save_unproven);
  if (cleanup === null || revoke === null || save === null) throw new Error(agentToolsShapeRefused);
  // The core writes a null when no sign-in was lost.
  if (v.revoke_lost !== undefined && v.revoke_lost !== null && typeof v.revoke_lost !== "string") throw new Error(agentToolsShapeRefused);
  if (v.file !== undefined && !(fileStates as readonly unknown[]).includes(v.file)) throw new Error(agentToolsShapeRefused);
  const status: AgentToolsStatus = {
    on: v.on,
    binary: v.binary,
    kept_in: v.kept_in,
    browser,
    browser_unreadable: v.browser_unreadable === true,
    cleanup_unfinished: cleanup,
    revoke_unconfirmed: revoke,
    save_unproven: save,
  };
  if (typeof v.browser_answers === "boolean") status.browser_answers = v.browser_answers;
  if (v.browser_unconfirmed === true) status.browser_unconfirmed = true;
  if (typeof v.revoke_lost === "string") status.revoke_lost = v.revoke_lost;
  if (v.file !== undefined) status.file = v.file as AgentToolsStatus["file"];
  if (v.own !== undefined) {
    const own = readOwn(v.own);
    if (!own) throw new Error(agentToolsShapeRefused);
    status.own = own;
  }
  return status;
}

const managedStates = ["installed", "removed", "failed"] as const;

// The ssh status as the page reads it: only a missing or non-boolean `on` fails; entries the
// page cannot use are dropped.
export function readSshStatus(answer: unknown): SshStatus {
  const v = record(answer);
  if (!v || typeof v.on !== "boolean") throw new Error(sshStatusShapeRefused);
  const text = (x: unknown): x is string => typeof x === "string";
  const servers: SshServer[] = [];
  for (const entry of Array.isArray(v.servers) ? v.servers : []) {
    const e = record(entry);
    if (!e || !text(e.item_id) || !text(e.title) || !text(e.ssh_host) || !text(e.host)) continue;
    servers.push({
      item_id: e.item_id,
      title: e.title,
      ssh_host: e.ssh_host,
      host: e.host,
      port: typeof e.port === "number" ? e.port : 22,
      asks_every_use: e.asks_every_use === true,
    });
  }
  const managed: SshManaged[] = [];
  for (const entry of Array.isArray(v.managed) ? v.managed : []) {
    const e = record(entry);
    if (!e || !text(e.item_id) || !text(e.title) || !text(e.ssh_host)) continue;
    const row: SshManaged = {
      item_id: e.item_id,
      title: e.title,
      ssh_host: e.ssh_host,
      status: (managedStates as readonly unknown[]).includes(e.status) ? (e.status as SshManaged["status"]) : null,
      reason: text(e.reason) ? e.reason : null,
      changed_at: text(e.changed_at) ? e.changed_at : null,
      jump: e.jump === true,
    };
    if (e.mode === "sshd" || e.mode === "user") row.mode = e.mode;
    managed.push(row);
  }
  return { on: v.on, line: text(v.line) ? v.line : null, servers, managed };
}

// Keys whose value is sent as null when the caller leaves it out; every other key left out is
// not sent at all.
const nullWhenMissing = new Set(["key", "shown", "mode", "pasted"]);

function args(pairs: Array<[string, unknown]>): Args {
  const out: Args = {};
  for (const [key, value] of pairs) {
    if (value === undefined) {
      if (nullWhenMissing.has(key)) out[key] = null;
      continue;
    }
    out[key] = value;
  }
  return out;
}

export class NativeClient {
  readonly #shell: ShellBridge;
  readonly terminal?: TerminalPart;

  constructor(shell: ShellBridge) {
    this.#shell = shell;
    const Channel = shell.Channel;
    if (typeof Channel === "function") {
      this.terminal = {
        invoke: (command, a) => shell.invoke(command, a),
        channel: (handler) => {
          const channel = new Channel();
          channel.onmessage = handler;
          return channel;
        },
      };
    }
  }

  #call(command: string, pairs?: Array<[string, unknown]>): Promise<unknown> {
    return pairs === undefined ? this.#shell.invoke(command) : this.#shell.invoke(command, args(pairs));
  }

  async #on(event: string, handler: (payload: unknown) => void): Promise<Stop> {
    return this.#shell.listen(event, (e) => handler(e?.payload));
  }

  async #agentTools(command: string, pairs?: Array<[string, unknown]>): Promise<AgentToolsStatus> {
    return readAgentTools(await this.#call(command, pairs));
  }

  async #ssh(command: string, pairs?: Array<[string, unknown]>): Promise<SshStatus> {
    return readSshStatus(await this.#call(command, pairs));
  }

  deviceKeyCreate() { return this.#call("device_key_create"); }
  deviceKeyCommit(device: unknown) { return this.#call("device_key_commit", [["device", device]]); }
  deviceKeySign(message: string) { return this.#call("device_key_sign", [["message", message]]); }
  deviceKeyForget() { return this.#call("device_key_forget"); }
  deviceDisconnect() { return this.#call("device_disconnect"); }
  devicePerson(id?: string, email?: string) { return this.#call("device_person", [["id", id], ["email", email]]); }
  stateGet() { return this.#call("state_get"); }
  clipboardCopySecret(value: string, clearAfterSeconds: number) {
    return this.#call("clipboard_copy_secret", [["value", value], ["clearAfterSeconds", clearAfterSeconds]]);
  }
  loopbackListen() { return this.#call("loopback_listen"); }
  loopbackWait(ask: { connected?: string; connectFailed?: string; state?: string }) {
    return this.#call("loopback_wait", [["connected", ask.connected], ["connectFailed", ask.connectFailed], ["expected", ask.state]]);
  }
  loopbackFinish(ok: boolean) { return this.#call("loopback_finish", [["ok", ok]]); }
  openAuthorize(url: string) { return this.#call("open_authorize", [["url", url]]); }
  updateCheck() { return this.#call("update_check"); }
  updateDownload() { return this.#call("update_download"); }
  updateInstall() { return this.#call("update_install"); }
  openDownload(url: string) { return this.#call("open_download", [["url", url]]); }
  updateOpenDownload(url: string, sha256: string) { return this.#call("update_open_download", [["url", url], ["sha256", sha256]]); }
  onLock(handler: (reason: unknown) => void) { return this.#on("vault-lock", handler); }
  biometricStatus() { return this.#call("biometric_status"); }
  biometricVerify(reason: string) { return this.#call("biometric_verify", [["reason", reason]]); }
  diagLog(line: string) { return this.#call("diag_log", [["line", line]]); }
  onWindow(handler: (visible: boolean) => void) { return this.#on("window-visibility", (p) => handler(p === true)); }
  localItemsList() { return this.#call("local_items_list"); }
  localItemSave(item: unknown) { return this.#call("local_item_save", [["item", item]]); }
  localItemReveal(id: string, field: string) { return this.#call("local_item_reveal", [["id", id], ["field", field]]); }
  localItemOpen(id: string) { return this.#call("local_item_open", [["id", id]]); }
  localItemDelete(id: string) { return this.#call("local_item_delete", [["id", id]]); }
  localFilePick() { return this.#call("local_file_pick"); }
  localFileAdd(itemId: string, token: string) { return this.#call("local_file_add", [["itemId", itemId], ["token", token]]); }
  localFileRemove(itemId: string, fileId: string) { return this.#call("local_file_remove", [["itemId", itemId], ["fileId", fileId]]); }
  localFileOpen(itemId: string, fileId: string) { return this.#call("local_file_open", [["itemId", itemId], ["fileId", fileId]]); }
  localFilesClose() { return this.#call("local_files_close"); }
  localCacheList() { return this.#call("local_cache_list"); }
  localCachePut(itemId: string, attachmentId: string, name: string, content: string) {
    return this.#call("local_cache_put", [["itemId", itemId], ["attachmentId", attachmentId], ["name", name], ["content", content]]);
  }
  localCacheOpen(itemId: string, attachmentId: string) {
    return this.#call("local_cache_open", [["itemId", itemId], ["attachmentId", attachmentId]]);
  }
  localCacheEvict(itemId: string, keep: unknown) { return this.#call("local_cache_evict", [["itemId", itemId], ["keep", keep]]); }
  localCacheClear() { return this.#call("local_cache_clear"); }
  localFileTake(token: string, maxBytes: number) { return this.#call("local_file_take", [["token", token], ["maxBytes", maxBytes]]); }
  localFileExport(itemId: string, fileId: string, maxBytes: number) {
    return this.#call("local_file_export", [["itemId", itemId], ["fileId", fileId], ["maxBytes", maxBytes]]);
  }
  localFileAddBytes(itemId: string, name: string, content: string) {
    return this.#call("local_file_add_bytes", [["itemId", itemId], ["name", name], ["content", content]]);
  }
  localOpenBytes(name: string, content: string) { return this.#call("local_open_bytes", [["name", name], ["content", content]]); }
  shareHistoryState() { return this.#call("share_history_state"); }
  shareHistoryApply(ownerUserId: string, scopes: unknown, scope: unknown, page: unknown) {
    return this.#call("share_history_apply", [["ownerUserId", ownerUserId], ["scopes", scopes], ["scope", scope], ["page", page]]);
  }
  shareHistoryList(ownerUserId: string, query: unknown) {
    return this.#call("share_history_list", [["ownerUserId", ownerUserId], ["query", query]]);
  }
  shareHistoryClear() { return this.#call("share_history_clear"); }
  onFilesDropped(handler: (paths: unknown) => void) {
    return this.#on("local-files-dropped", (p) => handler(p === null || p === undefined ? [] : p));
  }
  openExportPage(url: string) { return this.#call("open_export_page", [["url", url]]); }
  windowShow(key?: string | null) { return this.#call("window_show", [["key", key]]); }
  onAgentConnect(handler: (payload: unknown) => void) { return this.#on("agent-connect", handler); }
  onAgentTap(handler: (text: string | null) => void) {
    return this.#on("agent-tap", (p) => handler(typeof p === "string" ? p : null));
  }
  onPersonTap(handler: (text: string | null) => void) {
    return this.#on("person-tap", (p) => handler(typeof p === "string" ? p : null));
  }
  onAgentConnectEnded(handler: (payload: unknown) => void) { return this.#on("agent-connects-ended", handler); }
  agentConnectAnswer(id: string, handed: unknown) { return this.#call("agent_connect_answer", [["id", id], ["handed", handed]]); }
  agentConnectDeliver(id: string, redirectTo: string) {
    return this.#call("agent_connect_deliver", [["id", id], ["redirectTo", redirectTo]]);
  }
  agentLoopbackListening(hostPort: string) { return this.#call("agent_loopback_listening", [["hostPort", hostPort]]); }
  agentRedirectDeliver(redirectTo: string) { return this.#call("agent_redirect_deliver", [["redirectTo", redirectTo]]); }
  agentAppInstall(href: string) { return this.#call("agent_app_install", [["href", href]]); }
  claudeApps() { return this.#call("claude_apps"); }
  claudeConnect(kind: string) { return this.#call("claude_connect", [["kind", kind]]); }
  agentConfigs() { return this.#call("agent_configs"); }
  agentConfigSwitch(ask: unknown) { return this.#call("agent_config_switch", [["ask", ask]]); }
  agentConnection() { return this.#call("agent_connection"); }
  agentSessions() { return this.#call("agent_sessions"); }
  agentDisconnect(shown?: unknown) { return this.#call("agent_disconnect", [["shown", shown]]); }
  secretSendToServer(ask: unknown) { return this.#call("secret_send_to_server", [["ask", ask]]); }
  sshTerminalSession(session: string | null, seconds: number) {
    return this.#call("ssh_terminal_session", [["session", session], ["seconds", seconds]]);
  }
  sshServers(session: string | null) { return this.#ssh("ssh_servers", [["session", session]]); }
  sshTerminalSet(on: boolean, session: string | null) { return this.#ssh("ssh_terminal_set", [["on", on], ["session", session]]); }
  sshHostTrust(itemId: string, action: string, session: string | null, mode?: string | null, pasted?: boolean | null) {
    return this.#call("ssh_host_trust", [["itemId", itemId], ["action", action], ["session", session], ["mode", mode], ["pasted", pasted]]);
  }
  sshHostTrustCancel() { return this.#call("ssh_host_trust_cancel"); }
  sshTerminalStatus() { return this.#ssh("ssh_terminal_status"); }
  onSshRefused(handler: (payload: unknown) => void) { return this.#on("ssh-refused", handler); }
  onTerminalAttach(handler: (payload: unknown) => void) { return this.#on("terminal-attach", handler); }
  terminalPalavineLocal() { return this.#call("terminal_palavine_local"); }
  terminalPalavineLocalSet(session: string | null, on: boolean) {
    return this.#call("terminal_palavine_local_set", [["session", session], ["on", on]]);
  }
  terminalPalavineLocalEnd() { return this.#call("terminal_palavine_local_end"); }
  onTerminalPalavineLocal(handler: (payload: unknown) => void) { return this.#on("terminal-palavine-local", handler); }
  agentAccessList() { return this.#call("agent_access_list"); }
  agentGrantAdd(grant: unknown) { return this.#call("agent_grant_add", [["grant", grant]]); }
  agentGrantRevoke(id: string) { return this.#call("agent_grant_revoke", [["id", id]]); }
  agentGrantsMigrate(grants: unknown) { return this.#call("agent_grants_migrate", [["grants", grants]]); }
  agentPairingForget(id: string) { return this.#call("agent_pairing_forget", [["id", id]]); }
  agentChannelAnswer(id: string, allow: boolean) { return this.#call("agent_channel_answer", [["id", id], ["allow", allow]]); }
  agentChannelLockState(unlocked: boolean, seconds: number) {
    return this.#call("agent_channel_lock_state", [["unlocked", unlocked], ["seconds", seconds]]);
  }
  onAgentPrompt(handler: (payload: unknown) => void) { return this.#on("agent-channel-prompt", handler); }
  onAgentLocked(handler: (agent: string) => void) {
    return this.#on("agent-channel-locked", (p) => {
      const agent = record(p)?.agent;
      handler(typeof agent === "string" ? agent : "");
    });
  }
  onAgentChanged(handler: () => void) { return this.#on("agent-channel-changed", () => handler()); }
  agentToolsGet() { return this.#agentTools("agent_tools_get"); }
  agentToolsSet(on: boolean) { return this.#agentTools("agent_tools_set", [["on", on]]); }
  agentCleanup() { return this.#agentTools("agent_cleanup"); }
  onAgentTools(handler: () => void) { return this.#on("agent-tools", () => handler()); }
  agentBrowserSet(address: string | null) { return this.#agentTools("agent_browser_set", [["address", address]]); }
  agentBrowserOwnStart() { return this.#agentTools("agent_browser_own_start"); }
  agentBrowserOwnStop() { return this.#agentTools("agent_browser_own_stop"); }
  async agentBrowserInstallOpen(): Promise<void> {
    await this.#call("agent_browser_install_open");
  }
}

// Made once when the page starts; outside the desktop app there is no shell and nothing to draw.
export function nativeClient(shell: ShellBridge | undefined = globalThis.window?.tavlinShell): NativeClient {
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    throw new Error(outsideTheApp);
  }
  return new NativeClient(shell);
}

// The platform record as the page entry reads it; a missing version reads as 0.0.0 later.
export async function platformTarget(shell: ShellBridge): Promise<PlatformTarget> {
  const v = record(await shell.invoke("platform_target"));
  return {
    target: typeof v?.target === "string" ? v.target : "",
    name: typeof v?.name === "string" ? v.name : "",
    version: typeof v?.version === "string" ? v.version : "",
    desktop: Array.isArray(v?.desktop) ? v.desktop.filter((d): d is string => typeof d === "string") : [],
  };
}
