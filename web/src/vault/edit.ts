// The item form: a control per field format, checks as the person leaves a field, and the save —
// to this computer's own store or to the vault, with the phone approval a card's security code
// needs, the lock a step-up demand brings and the vault an organisation item goes in.
import { approvalPrompt } from "../base/api";
import { button, notice } from "../base/blocks";
import { el, icon, type Child } from "../base/dom";
import { VaultApiError } from "../base/errors";
import { sayError } from "../base/wording";
import { addDeviceFiles, drawPending, drawPlaceChoice, joinPending, placeChoices, readPicked, sendPickedFile, type FilePlace, type PickedFile } from "./files";
import { makePassword, readPolicy } from "./generator";
import {
  addressKind,
  addressKinds,
  builtinChoices,
  changedFields,
  checkField,
  checkForm,
  choiceLabel,
  countries,
  documentCategories,
  emptyLogin,
  emptyValues,
  fieldDefinitions,
  keptHere,
  keyChoiceLabel,
  keyKinds,
  obj,
  profileOf,
  text,
  titlePlaceholder,
  typeLabel,
  usualPorts,
  valuesFromItem,
  type FieldDef,
  type Json,
  type Row,
  type Value,
} from "./model";
import { unlockVault } from "./locking";
import type { VaultPage } from "./page";


export const keepHereHint = "Keep it in Sync, and under “Available on” choose devices → “Only the devices I choose” with this computer.";

// Why an item with these set secret fields cannot be kept on this computer alone, or null.
export function keptHereRefusal(type: string, secrets: string[]): string | null {
  const allowed = keptHere[type] ?? [];
  const field = secrets.find((s) => !allowed.includes(s)) ?? (allowed.length === 0 ? secrets[0] ?? type : undefined);
  if (field === undefined) return null;
  return `This item holds a field (${field}) that a computer never receives, so it cannot be kept only here. ${keepHereHint}`;
}

let categoriesRead: Array<{ key: string; name: string }> | null = null;

const listRows = new Set(["url_list", "host_list", "path_list"]);

// What a form needs of the vault pane that shows it; the vault's views' pane is one.
export interface FormPane {
  readonly page: VaultPage;
  form: ItemForm | null;
  answer(): Json;
  allItems(): Json[];
  currentProfile(): string;
  profiles(): ReadonlyArray<{ key: string; label: string }>;
  canKeepFiles(): boolean;
  changed(select: string | null | undefined): Promise<void>;
  closeForm(): void;
  redraw(): void;
}

export class ItemForm {
  readonly pane: FormPane;
  readonly mode: "create" | "edit";
  readonly type: string;
  readonly item: Json | null;
  fields: FieldDef[];
  values: Record<string, Value>;
  original: Record<string, Value>;
  errors: Record<string, string> = {};
  title: string;
  busy = false;
  serverError: string | null = null;
  where: "sync" | "device" = "sync";
  org: { key: string; name: string; vaultId: string | null; choices: Array<{ id: string; name: string }> } | null = null;
  confirmCvv = false;
  files: { pending: PickedFile[]; error: string | null } | null = null;
  // Where a new document, or a new item with files, is kept; null until one of those asks.
  keep: FilePlace | null = null;
  shownSecrets = new Set<string>();
  secretBytes = { length: 32, encoding: "base64" };

  constructor(pane: FormPane, type: string, item: Json | null) {
    this.pane = pane;
    this.type = type;
    this.item = item;
    this.mode = item ? "edit" : "create";
    this.fields = fieldDefinitions(type, pane.answer(), categoriesRead ?? documentCategories);
    this.values = item ? valuesFromItem(this.fields, obj(item.fields) ?? {}) : emptyValues(this.fields, type);
    this.original = structuredClone(this.values);
    this.title = item ? text(item.title) : "";
    const profile = pane.currentProfile();
    if (!item && profile.startsWith("org:")) {
      const p = pane.profiles().find((x) => x.key === profile);
      this.org = { key: profile, name: p?.label ?? "Organisation", vaultId: null, choices: [] };
    } else if (!item) {
      if (pane.canKeepFiles()) this.files = { pending: [], error: null };
      if (type === "document") this.keep = placeChoices(this.#settings(), type, pane.canKeepFiles()).preset;
    }
    if (type === "document") void this.readCategories();
  }

  get page() {
    return this.pane.page;
  }

  get heading(): string {
    if (this.mode === "edit") return `Edit ${this.title}`;
    return `New ${typeLabel(this.type).toLowerCase()}${this.org ? ` · ${this.org.name}` : ""}`;
  }

  get isDevice(): boolean {
    return obj(this.item?.vault)?.kind === "device";
  }

  async readCategories(): Promise<void> {
    if (categoriesRead || !this.page.client) return;
    try {
      const got = await this.page.client.documentCategories();
      if (got.length === 0) return;
      categoriesRead = got;
      this.fields = fieldDefinitions(this.type, this.pane.answer(), got);
      this.redraw();
    } catch {
      // the built-in categories stay
    }
  }

  #settings(): Json {
    return obj(this.page.vault.settings) ?? {};
  }

  // Files picked or dropped while the form is open (a new item only): those over the limit are
  // named and left out; the first to join brings the choice of where to keep the item.
  addFiles(files: PickedFile[]): boolean {
    if (!this.files) return false;
    const joined = joinPending({ ...this.files, place: this.keep }, files, this.#settings(), this.type, this.where);
    this.files = { pending: joined.pending, error: joined.error };
    this.keep = joined.place;
    this.redraw();
    return true;
  }

  async pickFiles(): Promise<void> {
    try {
      this.addFiles(readPicked(await this.page.native.localFilePick()));
    } catch (failure) {
      if (this.files) this.files.error = sayError(failure);
      this.redraw();
    }
  }

  #removePending(token: string): void {
    if (!this.files) return;
    this.files.pending = this.files.pending.filter((f) => f.token !== token);
    this.redraw();
  }

  redraw(): void {
    this.pane.redraw();
  }

  titleMax(): number {
    const m = obj(this.page.vault.settings)?.title_max;
    return typeof m === "number" && m > 0 ? m : 200;
  }

  year(): number {
    return new Date(this.page.now()).getFullYear();
  }

  // ---- Drawing ----

  draw(): HTMLElement {
    const rows: Child[] = [];
    rows.push(
      this.#row(
        "title",
        "Name",
        el("input", {
          id: "f-title",
          name: "title",
          type: "text",
          value: this.title,
          placeholder: titlePlaceholder(this.type),
          "aria-label": "Name",
          oninput: (e: Event) => (this.title = (e.target as HTMLInputElement).value),
          onblur: () => {
            const t = this.title.trim();
            if (t.length > this.titleMax()) this.errors.title = `At most ${this.titleMax()} characters.`;
            else delete this.errors.title;
            this.#showError("title");
          },
        }),
        null,
      ),
    );
    for (const def of this.fields) {
      if (def.name === "certificate_chain" && text(this.values.kind) && this.values.kind !== "tls_certificate") continue;
      const hint = this.mode === "edit" && def.secret ? "Leave it empty to keep what is stored." : def.helper;
      rows.push(this.#row(def.name, def.label, this.#control(def), hint));
      if (this.type === "payment_card" && def.name === "cvv") {
        rows.push(
          el(
            "label",
            { class: "check", "data-field": "confirm_cvv" },
            el("input", { type: "checkbox", name: "confirm_cvv", checked: this.confirmCvv, onchange: (e: Event) => (this.confirmCvv = (e.target as HTMLInputElement).checked) }),
            el("span", null, "Store the security code (CVV)", el("span", { class: "muted" }, " — kept only with your confirmation; syncing asks your phone.")),
            this.errors.confirm_cvv ? el("p", { class: "ferror", role: "alert" }, this.errors.confirm_cvv) : null,
          ),
        );
      }
    }
    return el(
      "form",
      { class: "focusin itemform", novalidate: true, onsubmit: (e: Event) => {
        e.preventDefault();
        void this.save();
      } },
      el("div", { class: "toolbar" }, button("Back", "ghost sm", () => this.pane.closeForm(), { icon: "chevronLeft", title: "Back without saving" })),
      el("h2", { class: "t-title" }, this.heading),
      this.serverError ? notice("danger", "alert", "Not saved", this.serverError) : null,
      rows,
      this.files ? drawPending({ ...this.files, place: this.keep }, (token) => this.#removePending(token), () => void this.pickFiles()) : null,
      this.#places(),
      el(
        "div",
        { class: "acts" },
        el("button", { type: "submit", class: "btn primary", disabled: this.busy }, this.busy ? "Saving…" : "Save"),
        button("Cancel", "outline", () => this.pane.closeForm()),
      ),
    );
  }

  #row(name: string, label: string, control: Child, hint: string | null): HTMLElement {
    const error = this.errors[name];
    return el(
      "div",
      { class: "frow", "data-field": name },
      el("label", { class: "flabel", for: `f-${name}` }, label),
      control,
      hint ? el("p", { class: "hint muted" }, hint) : null,
      el("p", { class: "ferror", role: "alert", hidden: !error }, error ?? ""),
    );
  }

  #showError(name: string): void {
    const node = this.page.ui.detail.querySelector(`[data-field="${name}"] > .ferror`);
    if (!node) return;
    const error = this.errors[name];
    node.textContent = error ?? "";
    (node as HTMLElement).hidden = !error;
  }

  check(def: FieldDef): void {
    const problem = checkField(def, this.values[def.name], this.values, this.year());
    if (problem) this.errors[def.name] = problem;
    else delete this.errors[def.name];
    this.#showError(def.name);
  }

  #set(def: FieldDef, value: Value): void {
    this.values[def.name] = value;
  }

  #select(def: FieldDef, options: Array<[string, string]>, empty: string | null, onchange?: () => void): HTMLSelectElement {
    const current = text(this.values[def.name]);
    const opts = [...options];
    if (current && !opts.some(([v]) => v === current)) opts.push([current, current]);
    return el(
      "select",
      {
        id: `f-${def.name}`,
        name: def.name,
        "aria-label": def.label,
        onchange: (e: Event) => {
          this.#set(def, (e.target as HTMLSelectElement).value);
          this.check(def);
          onchange?.();
        },
      },
      empty !== null ? el("option", { value: "", selected: current === "" }, empty) : null,
      opts.map(([v, l]) => el("option", { value: v, selected: v === current }, l)),
    );
  }

  #control(def: FieldDef): Child {
    const format = def.format ?? "";
    const emptyChoice = this.mode === "edit" && def.secret ? "Keep what is stored" : "Choose…";
    if (format === "flag") return this.#select(def, [["false", "No"], ["true", "Yes"]], null);
    if (format !== "choice" && def.choices && def.choices.length && format !== "document_category") {
      const names = format === "country" ? Object.fromEntries(countries.map((c) => [c.code, `${c.name} (${c.code})`])) : {};
      return this.#select(def, def.choices.map((c) => [c, def.choiceNames[c] ? (format === "country" ? `${def.choiceNames[c]} (${c})` : def.choiceNames[c]) : names[c] ?? c]), emptyChoice);
    }
    if (format === "country") return this.#select(def, countries.map((c) => [c.code, `${c.name} (${c.code})`]), emptyChoice);
    if (format === "card_month") return this.#select(def, Array.from({ length: 12 }, (_, i) => String(i + 1).padStart(2, "0")).map((m) => [m, m]), emptyChoice);
    if (format === "card_year") {
      const y = this.year();
      return this.#select(def, Array.from({ length: 31 }, (_, i) => String(y + i)).map((v) => [v, v]), emptyChoice);
    }
    if (format === "document_category") {
      return this.#select(def, (def.choices ?? []).map((c) => [c, def.choiceNames[c] ?? c]), null);
    }
    if (format === "item_ref") {
      return this.#select(def, this.serverChoices().map((i) => [text(i.id), text(i.title)]), "None");
    }
    if (format === "choice") {
      const choices = def.choices ?? [];
      // A key's kinds have names of their own ("other" is "Key" there, "Other" elsewhere).
      const names = def.name === "kind" ? { ...keyKinds, ...def.choiceNames } : def.choiceNames;
      return this.#select(def, choices.map((c) => [c, choiceLabel(c, names)]), def.name === "kind" ? null : "Choose…", def.name === "kind" ? () => this.redraw() : undefined);
    }
    if (listRows.has(format)) return this.#listRows(def);
    if (format === "address_list") return this.#addresses(def);
    if (format === "service_list") return this.#services(def);
    if (format === "login_list") return this.#logins(def);
    if (def.multiline) {
      const area = el("textarea", {
        id: `f-${def.name}`,
        name: def.name,
        rows: def.name === "key_material" || def.name === "certificate_chain" ? 6 : 4,
        class: def.name === "key_material" || def.name === "certificate_chain" ? "mono" : null,
        placeholder: def.placeholder,
        "aria-label": def.label,
        oninput: (e: Event) => this.#set(def, (e.target as HTMLTextAreaElement).value),
        onblur: () => this.check(def),
      });
      area.value = text(this.values[def.name]);
      if (def.name !== "key_material") return area;
      const file = el("input", { type: "file", class: "said-only", "aria-label": "Choose a key file", onchange: (e: Event) => void this.#readKeyFile(def, e.target as HTMLInputElement) });
      return [area, el("label", { class: "btn outline sm" }, icon("upload", 18), "Choose a key file", file)];
    }
    const secret = def.secret;
    const shown = this.shownSecrets.has(def.name);
    const input = el("input", {
      id: `f-${def.name}`,
      name: def.name,
      type: secret && !shown ? "password" : format === "email" ? "email" : "text",
      inputmode: ["port", "card_number", "card_cvv"].includes(format) ? "numeric" : null,
      autocomplete: "off",
      value: text(this.values[def.name]),
      placeholder: def.placeholder,
      "aria-label": def.label,
      oninput: (e: Event) => this.#set(def, (e.target as HTMLInputElement).value),
      onblur: () => this.check(def),
    });
    if (!secret) return input;
    const extra: Child[] = [
      button(shown ? "Hide" : "Show", "ghost sm", () => {
        if (shown) this.shownSecrets.delete(def.name);
        else this.shownSecrets.add(def.name);
        this.redraw();
      }, { label: `${shown ? "Hide" : "Show"} ${def.label.toLowerCase()}` }),
    ];
    const policy = readPolicy(this.page.vault.generator);
    if (def.name === "password" && policy) {
      extra.push(button("Generate", "outline sm", () => {
        this.values.password = makePassword(policy);
        this.redraw();
      }, { icon: "wand" }));
    }
    if (def.name === "value" && this.type === "api_secret") {
      extra.push(
        el("select", { "aria-label": "Length", onchange: (e: Event) => (this.secretBytes.length = Number((e.target as HTMLSelectElement).value)) },
          [16, 24, 32, 48, 64].map((n) => el("option", { value: n, selected: n === this.secretBytes.length }, `${n} bytes`))),
        el("select", { "aria-label": "Encoding", onchange: (e: Event) => (this.secretBytes.encoding = (e.target as HTMLSelectElement).value) },
          [["base64", "Base64"], ["hex", "Hex"], ["base64url", "URL-safe Base64"]].map(([v, l]) => el("option", { value: v, selected: v === this.secretBytes.encoding }, l))),
        button("Generate", "outline sm", () => {
          this.values.value = randomSecret(this.secretBytes.length, this.secretBytes.encoding);
          this.redraw();
        }, { icon: "wand" }),
      );
    }
    return el("div", { class: "secretin" }, input, extra);
  }

  async #readKeyFile(def: FieldDef, input: HTMLInputElement): Promise<void> {
    const file = input.files?.[0];
    if (!file) return;
    this.values[def.name] = await file.text();
    if (this.fields.some((d) => d.name === "file_name") && !text(this.values.file_name)) this.values.file_name = file.name.slice(0, 255);
    this.check(def);
    this.redraw();
  }

  #listRows(def: FieldDef): HTMLElement {
    const list = Array.isArray(this.values[def.name]) ? (this.values[def.name] as string[]) : [""];
    const max = def.bound ?? 10;
    return el(
      "div",
      { class: "listin", id: `f-${def.name}` },
      list.map((v, i) =>
        el(
          "div",
          { class: "lrow" },
          el("input", {
            type: "text",
            name: `${def.name}.${i}`,
            value: v,
            placeholder: def.placeholder,
            "aria-label": `${def.label} ${i + 1}`,
            oninput: (e: Event) => (list[i] = (e.target as HTMLInputElement).value),
            onblur: () => this.check(def),
          }),
          list.length > 1 ? button("Remove", "ghost sm", () => {
            list.splice(i, 1);
            this.redraw();
          }, { label: `Remove ${def.label} ${i + 1}` }) : null,
        ),
      ),
      list.length < max ? button("Add another", "ghost sm", () => {
        list.push("");
        this.values[def.name] = list;
        this.redraw();
      }, { icon: "plus" }) : null,
    );
  }

  #addresses(def: FieldDef): HTMLElement {
    const rows = this.values[def.name] as Row[];
    return el(
      "div",
      { class: "listin", id: `f-${def.name}` },
      rows.map((r, i) =>
        el(
          "div",
          { class: "lrow" },
          el("select", { "aria-label": `Address ${i + 1} kind`, onchange: (e: Event) => (r.kind = (e.target as HTMLSelectElement).value) },
            addressKinds.map((k) => el("option", { value: k, selected: r.kind === k }, choiceLabel(k)))),
          el("input", {
            type: "text",
            name: `${def.name}.${i}`,
            value: r.host,
            placeholder: r.kind === "private" ? "10.0.0.5" : def.placeholder || "203.0.113.10 or db.example.com",
            "aria-label": `Address ${i + 1}`,
            oninput: (e: Event) => (r.host = (e.target as HTMLInputElement).value),
            onblur: () => {
              if (r.kind === "public" && addressKind(r.host) === "private") {
                r.kind = "private";
                this.redraw();
              }
              this.check(def);
            },
          }),
          rows.length > 1 ? button("Remove", "ghost sm", () => {
            rows.splice(i, 1);
            this.redraw();
          }, { label: `Remove address ${i + 1}` }) : null,
        ),
      ),
      rows.length < 10 ? button("Add an address", "ghost sm", () => {
        rows.push({ kind: "private", host: "" });
        this.redraw();
      }, { icon: "plus" }) : null,
    );
  }

  #services(def: FieldDef): HTMLElement {
    const rows = this.values[def.name] as Row[];
    const protocols = def.choices ?? builtinChoices.protocol;
    const addresses = (this.values.addresses as Row[] | undefined) ?? [];
    return el(
      "div",
      { class: "listin", id: `f-${def.name}` },
      rows.map((r, i) =>
        el(
          "div",
          { class: "lrow" },
          el("select", { "aria-label": `Service ${i + 1} protocol`, onchange: (e: Event) => {
            r.protocol = (e.target as HTMLSelectElement).value;
            this.redraw();
          } }, protocols.map((p) => el("option", { value: p, selected: r.protocol === p }, choiceLabel(p, def.choiceNames)))),
          el("input", {
            type: "text",
            inputmode: "numeric",
            value: r.port,
            placeholder: usualPorts[r.protocol] !== undefined ? String(usualPorts[r.protocol]) : "Port",
            "aria-label": `Service ${i + 1} port`,
            oninput: (e: Event) => (r.port = (e.target as HTMLInputElement).value),
            onblur: () => this.check(def),
          }),
          el("select", { "aria-label": `Service ${i + 1} address`, onchange: (e: Event) => (r.address = (e.target as HTMLSelectElement).value) },
            el("option", { value: "", selected: r.address === "" }, "Every address"),
            addresses.map((a, n) => el("option", { value: String(n), selected: r.address === String(n) }, a.host || `Address ${n + 1}`))),
          button("Remove", "ghost sm", () => {
            rows.splice(i, 1);
            this.redraw();
          }, { label: `Remove service ${i + 1}` }),
        ),
      ),
      rows.length < 12 ? button("Add a service", "ghost sm", () => {
        rows.push({ protocol: "ssh", port: "", address: "" });
        this.redraw();
      }, { icon: "plus" }) : null,
    );
  }

  #logins(def: FieldDef): HTMLElement {
    if (!Array.isArray(this.values[def.name]) || (this.values[def.name] as Row[]).length === 0) this.values[def.name] = [emptyLogin()];
    const rows = this.values[def.name] as Row[];
    const keys = this.keyChoices();
    const services = (this.values.services as Row[] | undefined) ?? null;
    const agentKeySignIn = obj(this.page.vault.settings)?.agent_key_signin === true;
    const input = (r: Row, key: string, label: string, type = "text") =>
      el("input", { type, value: r[key] ?? "", "aria-label": label, autocomplete: "off", oninput: (e: Event) => (r[key] = (e.target as HTMLInputElement).value), onblur: () => this.check(def) });
    return el(
      "div",
      { class: "listin", id: `f-${def.name}` },
      rows.map((r, i) =>
        el(
          "fieldset",
          { class: "loginrow" },
          input(r, "username", `Login ${i + 1} user name`),
          input(r, "label", "Label (optional)"),
          input(r, "password", `Login ${i + 1} password`, "password"),
          el("span", { class: "muted" }, "or"),
          el("select", { "aria-label": `Login ${i + 1} key`, onchange: (e: Event) => {
            r.key_item_id = (e.target as HTMLSelectElement).value;
            this.redraw();
          } },
            el("option", { value: "" }, keys.length ? "A key from Keys…" : "No keys yet"),
            keys.map((k) => el("option", { value: text(k.id), selected: r.key_item_id === k.id }, keyChoiceLabel(k)))),
          services && services.length
            ? el("select", { "aria-label": `Login ${i + 1} service`, onchange: (e: Event) => (r.service = (e.target as HTMLSelectElement).value) },
                el("option", { value: "" }, "Any service"),
                services.map((s, n) => el("option", { value: String(n), selected: r.service === String(n) }, `${choiceLabel(s.protocol)} ${s.port || usualPorts[s.protocol] || ""}`.trim())))
            : null,
          r.key_item_id
            ? el("p", { class: "muted" }, agentKeySignIn
                ? "AI agents can sign in with this key inside your approval window."
                : "AI agents can't sign in with a key file — it is only ever yours. For an agent, add a signing key (Tools → Signing keys) and put its public key on this server, or let agents get short-lived SSH certificates for it.")
            : null,
        ),
      ),
      rows.length < 10 ? button("Add a login", "ghost sm", () => {
        rows.push(emptyLogin());
        this.redraw();
      }, { icon: "plus" }) : null,
    );
  }

  #places(): Child {
    if (this.mode === "edit") return null;
    if (this.org) {
      return el(
        "div",
        { class: "places" },
        el("p", null, `Saved to ${this.org.name}`),
        this.org.choices.length > 1
          ? el("select", { "aria-label": "Vault", onchange: (e: Event) => (this.org!.vaultId = (e.target as HTMLSelectElement).value) },
              this.org.choices.map((c) => el("option", { value: c.id, selected: c.id === this.org!.vaultId }, c.name)))
          : null,
      );
    }
    if (this.keep !== null) {
      return drawPlaceChoice(this.#settings(), this.type, this.pane.canKeepFiles(), this.keep, (place) => {
        this.keep = place;
        this.redraw();
      });
    }
    const radio = (value: "sync" | "device", label: string, note: string) =>
      el(
        "label",
        { class: "place" },
        el("input", { type: "radio", name: "where", value, checked: this.where === value, onchange: () => {
          this.where = value;
          this.redraw();
        } }),
        el("span", null, el("strong", null, label), value === "sync" ? el("span", { class: "badge" }, "Recommended") : null, el("span", { class: "muted" }, note)),
      );
    return el(
      "fieldset",
      { class: "places" },
      el("legend", null, "Where to keep it"),
      radio("sync", "Sync with my vault", "On your phone, the web and your other computers; kept in your vault's backups."),
      radio("device", "Keep only on this device", ""),
      this.where === "device" ? notice("warning", "alert", null, "Stays on this computer: never synced or shared; only agents running on this computer can use it, with your approval.") : null,
    );
  }

  // ---- Choices for references ----

  #samePlace(): Json[] {
    const items = this.pane.allItems().filter((i) => i.id !== this.item?.id);
    const key = this.org?.key ?? (this.item ? profileOf(this.item).key : "personal");
    return items.filter((i) => profileOf(i).key === key && obj(i.vault)?.kind !== "device");
  }

  keyChoices(): Json[] {
    return this.#samePlace().filter((i) => i.login_key === true || i.item_type === "key");
  }

  serverChoices(): Json[] {
    return this.#samePlace().filter((i) => i.item_type === "server");
  }

  // ---- Saving ----

  async save(): Promise<void> {
    if (this.busy) return;
    const page = this.page;
    this.serverError = null;
    this.errors = checkForm(this.type, this.fields, this.title, this.values, this.mode, this.titleMax(), this.year());
    const changes = changedFields(this.fields, this.values, this.mode, this.original);
    if (this.type === "payment_card" && changes.cvv !== undefined && !this.confirmCvv) {
      this.errors.confirm_cvv = "Confirm storing the security code, or leave it empty.";
    }
    const first = Object.keys(this.errors)[0];
    const place = this.keep === null ? null : placeChoices(this.#settings(), this.type, this.pane.canKeepFiles()).choices.find((c) => c.value === this.keep);
    if (!first && place && !place.available) {
      this.serverError = "That place is not available yet. Choose Only on this device.";
      this.redraw();
      return;
    }
    if (first) {
      this.redraw();
      queueMicrotask(() => {
        const root = page.ui.detail.querySelector(`[data-field="${first}"]`);
        root?.querySelector<HTMLElement>("input, select, textarea")?.focus();
      });
      return;
    }
    const fields: Json = {};
    const secrets: Json = {};
    for (const [name, value] of Object.entries(changes)) {
      if (this.fields.find((d) => d.name === name)?.secret) secrets[name] = value;
      else fields[name] = value;
    }
    this.busy = true;
    this.redraw();
    try {
      if (this.isDevice || this.#keptHere()) await this.#saveHere(fields, secrets);
      else await this.#saveToVault(changes);
    } catch (failure) {
      this.busy = false;
      if (this.org && failure instanceof VaultApiError && failure.code === "vault_choice_required" && failure.choices?.length) {
        this.org.choices = failure.choices;
        this.org.vaultId = failure.choices[0].id;
        this.serverError = "Choose which of its vaults it goes in, then save again.";
      } else if (!(failure instanceof Cancelled)) this.serverError = failure instanceof Refused ? failure.message : sayError(failure);
      this.redraw();
    }
  }

  // A new item goes to this computer alone when its place says so: the place chosen for its files,
  // once there is one, else where the form was to keep it.
  #keptHere(): boolean {
    if (this.mode !== "create" || this.org) return false;
    return this.keep !== null ? this.keep === "device" : this.where === "device";
  }

  async #saveHere(fields: Json, secrets: Json): Promise<void> {
    const page = this.page;
    const native = page.native as unknown as { localItemSave?: (item: unknown) => Promise<unknown> };
    if (typeof native.localItemSave !== "function") throw new Refused("This build cannot keep items on this computer.");
    if (this.mode === "create") {
      const refusal = keptHereRefusal(this.type, Object.keys(secrets));
      if (refusal) throw new Refused(refusal);
    }
    const item: Json = { item_type: this.type, title: this.title.trim(), fields, secrets };
    if (this.item) item.id = this.item.id;
    const answer = obj(await page.native.localItemSave(item));
    const id = text(answer?.id) || text(this.item?.id);
    const added = await addDeviceFiles(page.native, id, this.files?.pending ?? []);
    this.#done(id, "Saved on this computer only.", added.failed.map((f) => `${f.name} (${f.why})`));
  }

  async #saveToVault(changes: Json): Promise<void> {
    const page = this.page;
    const title = this.title.trim();
    let body: Json;
    let rest: string;
    let method: string;
    if (this.mode === "create") {
      body = { item_type: this.type, title, fields: changes };
      if (this.org) {
        body.profile = this.org.key;
        if (this.org.vaultId) body.vault_id = this.org.vaultId;
      }
      rest = "items";
      method = "POST";
    } else {
      body = {};
      if (title !== text(this.item?.title)) body.title = title;
      if (Object.keys(changes).length) body.fields = changes;
      if (Object.keys(body).length === 0) return this.#done(text(this.item?.id), "Saved to your vault.", []);
      rest = `items/${encodeURIComponent(text(this.item?.id))}`;
      method = "PATCH";
    }
    if (changes.cvv !== undefined) body.confirm_store_cvv = true;
    const session = await unlockVault(page);
    const client = page.client;
    if (!session || !client) throw new Cancelled();
    body = { session, ...body };
    const call = (b: Json) => (method === "POST" ? client.post(rest, b) : client.patch(rest, b));
    let answer: Json | null;
    try {
      answer = obj(await call(body));
      if (answer?.approval_required === true && typeof answer.approval_id === "string") {
        let firstAnswer: Json | null = answer;
        const approved = await page.overlays.askPhone(`Store the security code — ${title}`, "Storing a card’s CVV asks your phone, even while your vault is unlocked.", async (show, signal) => {
          const a = firstAnswer ?? obj(await call(body));
          firstAnswer = null;
          const prompt = approvalPrompt(a);
          show(prompt.number, prompt.text);
          return obj(await client.withSignal(signal).again(rest, { ...body, approval_id: text(a?.approval_id) }, method));
        });
        if (!approved) throw new Cancelled();
        answer = approved;
      }
    } catch (failure) {
      if (failure instanceof VaultApiError && failure.code === "step_up_required") page.session.lock("window");
      throw failure;
    }
    const saved = obj(answer?.item);
    const id = text(saved?.id) || text(this.item?.id);
    const failed: string[] = [];
    for (const f of this.files?.pending ?? []) {
      try {
        await sendPickedFile(page, id, this.type, f, this.keep !== "server");
      } catch (failure) {
        failed.push(`${f.name} (${sayError(failure)})`);
      }
    }
    this.#done(id, "Saved to your vault.", failed);
  }

  #done(id: string, said: string, failed: string[]): void {
    const page = this.page;
    this.busy = false;
    this.pane.form = null;
    page.formOpen = false;
    void this.pane.changed(id || null);
    if (failed.length) page.toast(`Saved, but ${failed.join(", ")} could not be added.`, "warn", 9);
    else page.toast(said, "ok", 4);
  }
}

class Cancelled extends Error {}
class Refused extends Error {}

function randomSecret(length: number, encoding: string): string {
  const bytes = new Uint8Array(length);
  crypto.getRandomValues(bytes);
  let out: string;
  if (encoding === "hex") out = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  else {
    let bin = "";
    for (const b of bytes) bin += String.fromCharCode(b);
    out = btoa(bin);
    if (encoding === "base64url") out = out.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
    bin = "";
  }
  bytes.fill(0);
  return out;
}

// For the parts of the page that pick or take files: puts them into the open form of a new item.
export function addFilesToForm(pane: FormPane, files: PickedFile[]): boolean {
  return pane.form?.addFiles(files) ?? false;
}
