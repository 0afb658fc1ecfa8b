// The vault's items as the page reads them: the item types, the field definitions a form is built
// from, every check of a field with its message, what an edit sends, password health, profiles and
// the derived texts the list and the detail show. Plain data and pure functions only.
import countryTable from "virtual:countries";

export type Json = Record<string, unknown>;

export function obj(value: unknown): Json | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : null;
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

// ---- Item types -------------------------------------------------------------------------------

export interface TypeInfo {
  key: string;
  label: string;
  category: string | null;
  icon: string;
}

export const itemTypes: TypeInfo[] = [
  { key: "login", label: "Login", category: "Logins", icon: "globe" },
  { key: "server", label: "Server", category: "Servers", icon: "server" },
  { key: "api_secret", label: "API secret", category: "API secrets", icon: "code" },
  { key: "secure_note", label: "Secure note", category: "Secure notes", icon: "note" },
  { key: "identity", label: "Identity", category: "Identities", icon: "idcard" },
  { key: "payment_card", label: "Payment card", category: "Payment cards", icon: "card" },
  { key: "key", label: "Key", category: "Keys", icon: "key" },
  { key: "document", label: "Document", category: "Documents", icon: "note" },
  { key: "signing_key", label: "Signing key", category: null, icon: "key" },
];

export function typeInfo(key: string): TypeInfo | null {
  return itemTypes.find((t) => t.key === key) ?? null;
}

export function typeLabel(key: string): string {
  return typeInfo(key)?.label ?? key;
}

export function addLabel(key: string): string {
  const label = typeLabel(key);
  const shown = key === "api_secret" ? label : label.toLowerCase();
  return `${/^[aeiou]/i.test(label) ? "Add an" : "Add a"} ${shown}`;
}

export const keyKinds: Record<string, string> = {
  ssh_private_key: "SSH key",
  tls_certificate: "TLS certificate",
  pgp_key: "PGP key",
  service_account: "Service account",
  other: "Key",
};

export const documentCategories = [
  { key: "identities", name: "Identities", hint: "A passport, a driving licence, a national identity card" },
  { key: "marksheets", name: "Marksheets", hint: "School and university marksheets and certificates" },
  { key: "legal", name: "Legal", hint: "Agreements, deeds and other legal papers" },
];

// The document type this computer adds when it can keep files and the server serves none.
export const documentTypeEntry = {
  public: ["category", "issued_on", "expires_on"],
  secret: ["number", "notes"],
  derived: [],
  owner_only: true,
};

export function withDocumentType(types: Json, canKeepFiles: boolean): Json {
  if (!canKeepFiles || obj(types.document)) return types;
  return { ...types, document: documentTypeEntry };
}

// ---- Field definitions ------------------------------------------------------------------------

export interface FieldDef {
  name: string;
  secret: boolean;
  format: string | null;
  bound: number | null;
  choices: string[] | null;
  choiceNames: Record<string, string>;
  label: string;
  placeholder: string;
  helper: string | null;
  multiline: boolean;
}

const defaultFormats: Record<string, string> = {
  urls: "url_list", host: "host", port: "port", protocol: "choice", expires_on: "date", totp: "totp_seed",
  allowed_hosts: "host_list", injection: "choice", injection_scheme: "choice", injection_paths: "path_list",
  host_fingerprint: "ssh_fingerprint", jump_host_item_id: "item_ref", kind: "choice", email: "email", phone: "phone",
  country: "country", number: "card_number", exp_month: "card_month", exp_year: "card_year", cvv: "card_cvv",
  addresses: "address_list", services: "service_list", environment: "choice", os: "choice", logins: "login_list",
};

const documentFormats: Record<string, string> = { category: "document_category", issued_on: "date", expires_on: "date" };

export const builtinChoices: Record<string, string[]> = {
  protocol: ["ssh", "sftp", "rdp", "vnc", "https", "http", "postgres", "mysql", "mongodb", "redis", "ftp", "other"],
  environment: ["production", "staging", "development", "other"],
  os: ["linux", "windows", "macos", "bsd", "other"],
  kind: Object.keys(keyKinds),
};
export const addressKinds = ["public", "private", "other"];

export const usualPorts: Record<string, number> = {
  ssh: 22, sftp: 22, rdp: 3389, vnc: 5900, https: 443, http: 80, postgres: 5432, mysql: 3306, mongodb: 27017, redis: 6379,
  ftp: 21,
};

// Names written their own way; other short values are abbreviations ("SSH"), longer ones words.
const choiceNames: Record<string, string> = {
  other: "Other", linux: "Linux", macos: "macOS", bsd: "BSD", redis: "Redis", mysql: "MySQL", postgres: "PostgreSQL", mongodb: "MongoDB",
};

export function choiceLabel(value: string, names: Record<string, string> = {}): string {
  if (names[value]) return names[value];
  if (Object.hasOwn(choiceNames, value)) return choiceNames[value];
  if (keyKinds[value]) return keyKinds[value];
  if (value.length <= 5) return value.toUpperCase();
  const spaced = value.replace(/_/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

const formLabels: Record<string, string> = {
  urls: "Website", username: "User name", addresses: "Addresses", services: "Services", environment: "Environment",
  os: "Operating system", host_fingerprint: "Host fingerprint", jump_host_item_id: "Jump host", logins: "Logins", kind: "Kind",
  comment: "Comment", file_name: "File name", key_material: "Key", certificate_chain: "Certificate chain",
  allowed_hosts: "Only on these sites", scopes: "Scopes", expires_on: "Expires on", injection: "How it is sent",
  injection_name: "Header or parameter name", injection_scheme: "Scheme", injection_username: "User name (Basic)",
  injection_paths: "Only on these paths", totp: "Authenticator key", cvv: "CVV",
};

export const displayLabels: Record<string, string> = {
  username: "User name", password: "Password", totp: "One-time code", value: "Secret", notes: "Notes", private_key: "Private key",
  passphrase: "Key passphrase", body: "Note", full_name: "Full name", email: "Email", phone: "Phone", company: "Company",
  address_line1: "Address", address_line2: "Address line 2", city: "City", state: "State", postal_code: "Postal code",
  country: "Country", number: "Card number", cardholder_name: "Cardholder", exp_month: "Expiry month", exp_year: "Expiry year",
  cvv: "CVV", host: "Host", port: "Port", protocol: "Protocol", os: "Operating system", host_fingerprint: "Host fingerprint",
};

const documentLabels: Record<string, string> = {
  category: "Category", issued_on: "Issued on", expires_on: "Expires on", number: "Document number", notes: "Notes",
};

export function plainLabel(name: string): string {
  const spaced = name.replace(/_/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function displayLabel(name: string): string {
  return displayLabels[name] ?? plainLabel(name);
}

const hints: Record<string, string> = {
  urls: "The sign-in page. Add another for each address it uses.",
  totp: "Optional. The one-time codes are then shown here.",
  allowed_hosts: "Optional. Filled only on these sites; empty: any https page you choose.",
  addresses: "Public, private or other — at least one.",
  services: "Optional. A port left empty is the protocol's usual one.",
  logins: "A password or a key from your Keys, for each login.",
  host_fingerprint: "Optional. Check it the first time you connect.",
  jump_host_item_id: "Optional. Zuzid's SSH goes through this server first, each server with its own login.",
  allow_sudo:
    "Yes lets an AI agent run one command as root (sudo) on this server. Your phone is asked every time, and the server's password goes to sudo, never to the agent.",
  key_material: "Paste it, or choose the key file.",
  cvv: "Optional. Storing it needs your confirmation and your phone.",
  exp_year: "Four digits.",
  country: "Two letters.",
  phone: "With the country code.",
};

const documentHints: Record<string, string> = {
  issued_on: "Optional. YYYY-MM-DD.",
  expires_on: "Optional. YYYY-MM-DD.",
  number: "Optional. Kept sealed.",
};

const exampleEmail = "you@example.com";
const placeholders: Record<string, string> = {
  host: "203.0.113.10 or db.example.com", port: "22", username: "ubuntu", host_fingerprint: "SHA256:…",
  key_material: "-----BEGIN OPENSSH PRIVATE KEY-----\n…", urls: "https://example.com/login", number: "4242 4242 4242 4242",
  exp_month: "MM", exp_year: "YYYY", cvv: "123", email: exampleEmail, phone: "+91 98765 43210", country: "IN",
  totp: "JBSW Y3DP EHPK 3PXP", allowed_hosts: "example.com", injection_paths: "/v1/charges", expires_on: "YYYY-MM-DD",
  password: "Type it, or Generate", passphrase: "The key's passphrase, if it has one",
  certificate_chain: "-----BEGIN CERTIFICATE-----\n…", company: "Example Ltd", address_line1: "12 MG Road", city: "Bengaluru",
  postal_code: "560001", value: "The secret itself", comment: "deploy key for web-1", notes: "Anything else worth keeping",
  body: "Write the note",
};

const documentPlaceholders: Record<string, string> = {
  issued_on: "2020-01-31", expires_on: "2030-01-31", number: "The number printed on it", notes: "Anything worth keeping with it",
};

export const titlePlaceholders: Record<string, string> = {
  login: "GitHub", server: "web-1 (production)", api_secret: "Stripe live key", secure_note: "Wi-Fi at home", identity: "Home",
  payment_card: "Travel card", key: "deploy key — web-1", document: "Passport",
};

export function titlePlaceholder(type: string): string {
  return titlePlaceholders[type] ?? "A name you will recognise";
}

const multilineFields = new Set(["notes", "body", "key_material", "certificate_chain", "scopes"]);
export const listFormats = new Set(["url_list", "host_list", "path_list", "address_list", "service_list", "login_list"]);
export const untrimmed = new Set(["password", "passphrase", "value", "key_material", "certificate_chain", "notes", "body"]);
const engineShapes = new Set(["dynamic_db", "ssh_certificates"]);

export function fieldDefinitions(type: string, answer: Json, categories: Array<{ key: string; name: string }> = documentCategories): FieldDef[] {
  const entry = obj(obj(answer.types)?.[type]);
  if (!entry) return [];
  const settings = obj(answer.settings) ?? {};
  const formats = obj(settings.formats) ?? {};
  const derived = new Set([...texts(entry.derived), ...texts(obj(settings.derived)?.[type])]);
  const document = type === "document";
  const formatOf = (name: string): string | null =>
    (document ? documentFormats[name] : undefined) ?? (text(formats[name]) || defaultFormats[name] || null);
  const publicNames = texts(entry.public).filter((n) => {
    if (derived.has(n)) return false;
    return !engineShapes.has(n) && !engineShapes.has(formatOf(n) ?? "");
  });
  const names: Array<[string, boolean]> = [...publicNames.map((n) => [n, false] as [string, boolean]), ...texts(entry.secret).map((n) => [n, true] as [string, boolean])];
  const at = names.findIndex(([n]) => n === "allowed_hosts");
  if (at >= 0) names.push(...names.splice(at, 1));
  const bounds = obj(obj(settings.fields)?.[type]) ?? {};
  const servedChoices = obj(settings.choices) ?? {};
  const servedNames = obj(settings.choice_names) ?? {};
  return names.map(([name, secret]) => {
    const format = formatOf(name);
    const bound = obj(bounds[secret ? "secret" : "public"])?.[name];
    let choices: string[] | null = null;
    if (document && name === "category") choices = categories.map((c) => c.key);
    else if (Array.isArray(servedChoices[name]) && texts(servedChoices[name]).length > 0) choices = texts(servedChoices[name]);
    else if (format === "choice") choices = builtinChoices[name] ?? null;
    const choiceNames: Record<string, string> = {};
    if (document && name === "category") for (const c of categories) choiceNames[c.key] = c.name;
    for (const [value, label] of Object.entries(obj(servedNames[name]) ?? {})) {
      const en = text(obj(label)?.en);
      if (en) choiceNames[value] = en;
    }
    return {
      name,
      secret,
      format,
      bound: typeof bound === "number" && Number.isFinite(bound) ? bound : null,
      choices,
      choiceNames,
      label: (document ? documentLabels[name] : undefined) ?? formLabels[name] ?? displayLabel(name),
      placeholder:
        (document ? documentPlaceholders[name] : undefined) ??
        (type === "login" && name === "username" ? exampleEmail : placeholders[name] ?? ""),
      helper: (document ? documentHints[name] : undefined) ?? hints[name] ?? null,
      multiline: multilineFields.has(name),
    };
  });
}

// ---- Checks -----------------------------------------------------------------------------------

export const messages = {
  host: "That isn't an IP address or a domain name.",
  port: "A port is a number from 1 to 65535.",
  url: "That isn't a web address. Start it with https://.",
  hostList: "Each one is a name like api.example.com, with an optional :port.",
  path: "Each path starts with /, like /v1/charges.",
  email: "That isn't an email address.",
  phone: "That isn't a phone number. Use 7 to 15 digits, with an optional +.",
  country: "Use the two-letter country code, like IN, GB or US.",
  card: "That card number doesn't check out. Check it against the card.",
  month: "The month is a number from 1 to 12.",
  year: "The year is four digits, this year or later.",
  cvv: "The security code is the 3 or 4 digits on the card.",
  date: "Write the date as YYYY-MM-DD.",
  totp: "That isn't an authenticator key: it is the letters and digits shown beside the QR code.",
  fingerprint: "That isn't an SSH fingerprint (SHA256:… or MD5:…).",
  choice: "Choose one of the options.",
  twice: "That service is listed twice.",
  loginUser: "Add the user name.",
};

export type Row = Record<string, string>;
export type Value = string | string[] | Row[];

function isIPv4(s: string): boolean {
  const parts = s.split(".");
  return parts.length === 4 && parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

function isIPv6(s: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(s) || !s.includes(":")) return false;
  try {
    new URL(`http://[${s}]/`);
    return true;
  } catch {
    return false;
  }
}

export function isHost(value: string): boolean {
  const s = value.trim();
  if (s === "" || s.length > 253) return false;
  if (isIPv4(s)) return true;
  if (isIPv6(s)) return true;
  if (/^[\d.]+$/.test(s)) return false;
  const name = s.endsWith(".") ? s.slice(0, -1) : s;
  return name.split(".").every((label) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(label));
}

function isPort(s: string): boolean {
  return /^\d{1,5}$/.test(s) && Number(s) >= 1 && Number(s) <= 65535;
}

function isHostListRow(s: string): boolean {
  const row = s.trim();
  const bracket = /^\[([^\]]+)\](?::(\d+))?$/.exec(row);
  if (bracket) return isIPv6(bracket[1]) && (bracket[2] === undefined || isPort(bracket[2]));
  const withPort = /^(.*):(\d+)$/.exec(row);
  if (withPort && !withPort[1].includes(":")) return isHost(withPort[1]) && isPort(withPort[2]);
  return isHost(row);
}

function isWebAddress(s: string): boolean {
  try {
    const u = new URL(s.trim());
    return (u.protocol === "https:" || u.protocol === "http:") && u.hostname !== "" && u.username === "" && u.password === "";
  } catch {
    return false;
  }
}

function isPath(s: string): boolean {
  const p = s.trim();
  return p.startsWith("/") && !/[?#\s]/.test(p) && !p.includes("//") && !p.split("/").includes("..");
}

export function luhn(digits: string): boolean {
  let sum = 0;
  for (let i = 0; i < digits.length; i++) {
    let d = Number(digits[digits.length - 1 - i]);
    if (i % 2 === 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 === 0;
}

function isRealDate(s: string): boolean {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(s)) return false;
  const d = new Date(`${s}T00:00:00Z`);
  return !Number.isNaN(d.getTime()) && d.toISOString().slice(0, 10) === s;
}

export function base32Seed(s: string): string {
  return s.replace(/[\s-]/g, "").toUpperCase().replace(/=+$/, "");
}

const pemPrivate = /-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----/;

function keyMaterialProblem(value: string, kind: string): string | null {
  if (kind === "other") return null;
  if (kind === "pgp_key") return value.includes("-----BEGIN PGP PRIVATE KEY BLOCK-----") ? null : "That isn't a PGP private key.";
  if (kind === "service_account") {
    try {
      return obj(JSON.parse(value)) ? null : "That isn't a service-account JSON file.";
    } catch {
      return "That isn't a service-account JSON file.";
    }
  }
  if (pemPrivate.test(value)) return null;
  return kind === "tls_certificate" ? "That isn't a private key (PEM)." : "That isn't an SSH private key.";
}

function rows(value: unknown): Row[] {
  return Array.isArray(value) ? value.filter((r): r is Row => obj(r) !== null) : [];
}

function filled(s: unknown): boolean {
  return typeof s === "string" && s.trim() !== "";
}

// `year` is the current year (the page passes its clock's).
export function checkField(def: FieldDef, value: unknown, all: Record<string, unknown> = {}, year = new Date().getFullYear()): string | null {
  if (value === null || value === undefined || value === "") return null;
  if (Array.isArray(value) && value.length === 0) return null;
  const format = def.format ?? "";
  if (typeof value === "string") {
    if (def.bound !== null && format !== "flag" && value.length > def.bound) return `At most ${def.bound} characters.`;
    if (def.name === "key_material") {
      const problem = keyMaterialProblem(value, text(all.kind));
      if (problem) return problem;
    }
    const v = value.trim();
    switch (format) {
      case "host":
        return isHost(v) ? null : messages.host;
      case "port":
        return isPort(v) ? null : messages.port;
      case "email":
        return /^[^\s@]+@\S+\.\S+$/.test(v) ? null : messages.email;
      case "phone": {
        const digits = v.replace(/\D/g, "").length;
        return /^\+?[\d ().\/-]+$/.test(v) && digits >= 7 && digits <= 15 ? null : messages.phone;
      }
      case "country":
        return /^[A-Za-z]{2}$/.test(v) ? null : messages.country;
      case "card_number": {
        const d = v.replace(/[\s-]/g, "");
        return /^\d{12,19}$/.test(d) && luhn(d) ? null : messages.card;
      }
      case "card_month":
        return /^\d{1,2}$/.test(v) && Number(v) >= 1 && Number(v) <= 12 ? null : messages.month;
      case "card_year":
        return /^\d{4}$/.test(v) && Number(v) >= year && Number(v) <= year + 30 ? null : messages.year;
      case "card_cvv":
        return /^\d{3,4}$/.test(v) ? null : messages.cvv;
      case "date":
        return isRealDate(v) ? null : messages.date;
      case "totp_seed":
        return /^[A-Z2-7]{16,128}$/.test(base32Seed(value)) ? null : messages.totp;
      case "ssh_fingerprint":
        return /^SHA256:[A-Za-z0-9+/]{43}=?$/.test(v) || /^MD5:[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){15}$/.test(v) ? null : messages.fingerprint;
      case "choice":
        return def.choices && def.choices.length > 0 && !def.choices.includes(v) ? messages.choice : null;
    }
    return null;
  }
  if (!Array.isArray(value)) return null;
  if (def.bound !== null && value.length > def.bound) return `At most ${def.bound} characters.`;
  switch (format) {
    case "url_list":
      return texts(value).every((r) => r.trim() === "" || isWebAddress(r)) ? null : messages.url;
    case "host_list":
      return texts(value).every((r) => r.trim() === "" || isHostListRow(r)) ? null : messages.hostList;
    case "path_list":
      return texts(value).every((r) => r.trim() === "" || isPath(r)) ? null : messages.path;
    case "address_list":
      return rows(value).every((r) => !filled(r.host) || isHost(r.host)) ? null : messages.host;
    case "service_list": {
      const seen = new Set<string>();
      for (const r of rows(value)) {
        const port = text(r.port).trim();
        const protocol = text(r.protocol);
        if (!protocol && !port) continue;
        if (port && !isPort(port)) return messages.port;
        const effective = port ? Number(port) : usualPorts[protocol];
        if (effective === undefined) return messages.port;
        const key = `${protocol}|${effective}|${text(r.address)}`;
        if (seen.has(key)) return messages.twice;
        seen.add(key);
      }
      return null;
    }
    case "login_list":
      return rows(value).every((r) => filled(r.username) || !(filled(r.password) || filled(r.key_item_id) || filled(r.label)))
        ? null
        : messages.loginUser;
  }
  return null;
}

export function checkForm(
  type: string,
  defs: FieldDef[],
  title: string,
  values: Record<string, unknown>,
  mode: "create" | "edit",
  titleMax = 200,
  year = new Date().getFullYear(),
): Record<string, string> {
  const errors: Record<string, string> = {};
  for (const def of defs) {
    const problem = checkField(def, values[def.name], values, year);
    if (problem) errors[def.name] = problem;
  }
  const t = title.trim();
  if (t === "") errors.title = "Give it a name.";
  else if (t.length > titleMax) errors.title = `At most ${titleMax} characters.`;
  const has = (name: string) => defs.some((d) => d.name === name);
  const soft = (name: string, message: string) => {
    if (!errors[name]) errors[name] = message;
  };
  if (type === "server") {
    if (has("addresses") && !rows(values.addresses).some((r) => filled(r.host))) soft("addresses", "Add at least one address.");
    if (mode === "create" && has("logins") && !rows(values.logins).some((r) => filled(r.username))) soft("logins", "Add at least one login.");
    if (mode === "create" && filled(values.passphrase) && !filled(values.private_key)) {
      errors.passphrase = "A passphrase opens a key: add the key, or remove the passphrase.";
    }
  }
  if (type === "payment_card") {
    if (mode === "create" && !filled(values.number)) soft("number", "A payment card needs its number.");
    if (filled(values.exp_month) !== filled(values.exp_year)) soft("exp_year", "The expiry is a month and a year: give both, or neither.");
  }
  if (type === "key" && mode === "create" && has("key_material") && !filled(values.key_material)) {
    soft("key_material", "Add the key: paste it, or choose its file.");
  }
  return errors;
}

// ---- Values and what is sent ------------------------------------------------------------------

export function emptyLogin(): Row {
  return { label: "", username: "", password: "", key_item_id: "", service: "" };
}

export function emptyValues(defs: FieldDef[], type = ""): Record<string, Value> {
  const values: Record<string, Value> = {};
  for (const d of defs) {
    if (d.format === "url_list" || d.format === "host_list" || d.format === "path_list") values[d.name] = [""];
    else if (d.format === "address_list") values[d.name] = [{ kind: "public", host: "" }];
    else if (d.format === "service_list") values[d.name] = [];
    else if (d.format === "login_list") values[d.name] = [emptyLogin()];
    else if (d.name === "kind" && d.choices?.length) values[d.name] = d.choices[0];
    else if (type === "document" && d.name === "category") values[d.name] = "identities";
    else values[d.name] = "";
  }
  return values;
}

export function valuesFromItem(defs: FieldDef[], fields: Json): Record<string, Value> {
  const values: Record<string, Value> = {};
  for (const d of defs) {
    const v = fields[d.name];
    if (d.secret) values[d.name] = d.format === "login_list" ? [] : "";
    else if (d.format === "address_list") values[d.name] = rows(v).map((r) => ({ kind: text(r.kind) || "public", host: text(r.host) }));
    else if (d.format === "service_list") {
      values[d.name] = rows(v).map((r) => ({
        protocol: text(r.protocol),
        port: r.port === undefined || r.port === null ? "" : text(r.port),
        address: r.address === undefined || r.address === null ? "" : text(r.address),
      }));
    } else if (d.format === "login_list") values[d.name] = rows(v).map((r) => ({ ...emptyLogin(), ...mapTexts(r) }));
    else if (Array.isArray(v)) values[d.name] = texts(v);
    else values[d.name] = text(v);
  }
  return values;
}

function mapTexts(r: Json): Row {
  const out: Row = {};
  for (const [k, v] of Object.entries(r)) out[k] = text(v);
  return out;
}

export function addressKind(host: string): "private" | "public" {
  const h = host.trim().toLowerCase();
  if (isIPv4(h)) {
    const [a, b] = h.split(".").map(Number);
    if (a === 10 || a === 127) return "private";
    if (a === 172 && b >= 16 && b <= 31) return "private";
    if (a === 192 && b === 168) return "private";
    if (a === 169 && b === 254) return "private";
    if (a === 100 && b >= 64 && b <= 127) return "private";
    return "public";
  }
  if (h === "::1" || /^f[cd]/.test(h) || /^fe[89ab]/.test(h)) return "private";
  return "public";
}

export function normalise(def: FieldDef, value: unknown): unknown {
  const format = def.format ?? "";
  if (format === "url_list" || format === "host_list" || format === "path_list") {
    return texts(value).map((r) => r.trim()).filter(Boolean);
  }
  if (format === "address_list") {
    return rows(value)
      .filter((r) => filled(r.host))
      .map((r) => ({ kind: text(r.kind) || addressKind(r.host), host: r.host.trim() }));
  }
  if (format === "service_list") {
    return rows(value)
      .filter((r) => filled(r.protocol))
      .map((r) => {
        const out: Json = { protocol: r.protocol };
        const port = text(r.port).trim();
        if (port) out.port = Number(port);
        else if (usualPorts[r.protocol] !== undefined) out.port = usualPorts[r.protocol];
        out.address = text(r.address) === "" ? null : Number(r.address);
        return out;
      });
  }
  if (format === "login_list") {
    return rows(value)
      .filter((r) => filled(r.username) || filled(r.password) || filled(r.key_item_id) || filled(r.label))
      .map((r) => {
        const out: Json = {};
        if (filled(r.label)) out.label = r.label.trim();
        out.username = text(r.username).trim();
        if (text(r.password) !== "") out.password = r.password;
        if (filled(r.key_item_id)) out.key_item_id = r.key_item_id;
        if (filled(r.service)) out.service = Number(r.service);
        return out;
      });
  }
  if (format === "port") {
    const p = text(value).trim();
    return p === "" ? "" : Number(p);
  }
  const s = text(value);
  return untrimmed.has(def.name) ? s : s.trim();
}

function isEmpty(v: unknown): boolean {
  return v === "" || v === null || v === undefined || (Array.isArray(v) && v.length === 0);
}

export function changedFields(
  defs: FieldDef[],
  values: Record<string, unknown>,
  mode: "create" | "edit",
  start: Record<string, unknown> = {},
): Json {
  const out: Json = {};
  for (const d of defs) {
    const now = normalise(d, values[d.name]);
    if (mode === "create" || d.secret) {
      if (!isEmpty(now)) out[d.name] = now;
      continue;
    }
    const before = normalise(d, start[d.name]);
    if (JSON.stringify(now) !== JSON.stringify(before)) out[d.name] = isEmpty(now) ? (Array.isArray(now) ? [] : "") : now;
  }
  return out;
}

// ---- Health -----------------------------------------------------------------------------------

export type Health = "strong" | "reused" | "weak" | "breached" | "unchecked";

export const healthLabels: Record<Health, { label: string; tone: string; icon: string }> = {
  strong: { label: "Strong", tone: "positive", icon: "shieldCheck" },
  reused: { label: "Reused", tone: "caution", icon: "repeat" },
  weak: { label: "Weak", tone: "negative", icon: "alert" },
  breached: { label: "Breached", tone: "negative", icon: "alert" },
  unchecked: { label: "Not checked", tone: "neutral", icon: "help" },
};

export function healthOf(item: Json, health: unknown): Health | null {
  const h = obj(health);
  if (!h) return null;
  const kind = text(obj(item.vault)?.kind);
  if (kind === "organization" || kind === "device") return null;
  if (profileOf(item).kind !== "personal") return null;
  if (!texts(item.secret_fields_set).includes("password")) return null;
  const id = text(item.id);
  const listed = (list: unknown, key?: string) =>
    Array.isArray(list) && list.some((e) => (key ? text(obj(e)?.[key]) === id : e === id));
  if (listed(h.breached, "item_id")) return "breached";
  if (listed(h.weak)) return "weak";
  if (Array.isArray(h.reused) && h.reused.some((g) => texts(obj(g)?.item_ids).includes(id))) return "reused";
  if (listed(h.unchecked)) return "unchecked";
  return "strong";
}

export function needsAttention(h: Health | null): boolean {
  return h === "reused" || h === "weak" || h === "breached";
}

// ---- Profiles, use-only, hosts, subtitles -----------------------------------------------------

export interface Profile {
  kind: "personal" | "organization" | "shared";
  key: string;
  label: string;
  logo: string | null;
}

const logoPath = /^\/org-logos\/[A-Za-z0-9_-]{16,64}$/;

export function profileOf(item: Json, apiOrigin = ""): Profile {
  const p = obj(item.profile);
  const vault = obj(item.vault) ?? {};
  if (p && p.kind === "shared") return { kind: "shared", key: "shared", label: "Shared with me", logo: null };
  if (p && p.kind === "organization") {
    const key = text(p.key);
    const id = text(p.organization_id) || (key.startsWith("org:") ? key.slice(4) : "") || text(vault.organization_id);
    const logo = text(p.organization_logo_url);
    return {
      kind: "organization",
      key: `org:${id}`,
      label: text(p.organization_name) || "Organisation",
      logo: logoPath.test(logo) ? apiOrigin + logo : null,
    };
  }
  if (!p && vault.kind === "organization") {
    return { kind: "organization", key: `org:${text(vault.organization_id) || text(vault.vault_id)}`, label: "Organisation", logo: null };
  }
  return { kind: "personal", key: "personal", label: "Personal", logo: null };
}

export function validProfileKey(key: unknown): boolean {
  if (typeof key !== "string" || key.length > 200) return false;
  return ["personal", "shared", "all"].includes(key) || /^org:[A-Za-z0-9._:-]+$/.test(key);
}

export function isUseOnly(item: Json): boolean {
  const profile = profileOf(item);
  if (profile.kind === "shared") return true;
  return item.permission === "use" && item.revealable === false && profile.kind !== "organization";
}

export function ownerName(item: Json): string {
  const owner = obj(obj(item.profile)?.owner);
  return text(owner?.display_name) || text(owner?.email) || "its owner";
}

export function useOnlyBadge(item: Json): string {
  return `Shared by ${ownerName(item)} · use only`;
}

function hostOfUrl(u: string): string {
  try {
    return new URL(u).hostname || u;
  } catch {
    return u;
  }
}

export function hostsOf(item: Json): string[] {
  const f = obj(item.fields) ?? {};
  const out: string[] = [];
  for (const u of texts(f.urls)) out.push(hostOfUrl(u));
  out.push(...texts(f.allowed_hosts));
  if (filled(f.host)) out.push(text(f.host));
  for (const a of rows(f.addresses)) if (filled(a.host)) out.push(text(a.host));
  return out;
}

export const brands: Record<string, string> = {
  visa: "Visa", mastercard: "Mastercard", amex: "American Express", rupay: "RuPay", discover: "Discover", diners: "Diners Club",
  jcb: "JCB", unionpay: "UnionPay", maestro: "Maestro",
};

export function brandName(brand: string): string {
  if (brands[brand]) return brands[brand];
  return brand ? brand.charAt(0).toUpperCase() + brand.slice(1) : "";
}

export function itemSubtitle(item: Json): string {
  const f = obj(item.fields) ?? {};
  const type = text(item.item_type);
  if (type === "payment_card") {
    const brand = brandName(text(f.brand)) || "Card";
    const last4 = text(f.last4);
    return last4 ? `${brand} •••• ${last4}` : brand;
  }
  if (type === "identity") return "Identity · name, email, phone, address";
  if (type === "secure_note") return "Secure note";
  if (type === "key") return [keyKinds[text(f.kind)] ?? "", text(f.algorithm)].filter(Boolean).join(" · ");
  const parts = [text(f.username), hostsOf(item)[0] ?? ""].filter(Boolean);
  return parts.length ? parts.join(" · ") : typeLabel(type);
}

export function keyChoiceLabel(item: Json): string {
  return item.delivered_outside === true ? `${text(item.title)} · also delivered outside Zuzid` : text(item.title);
}

export function isOwnerOnly(type: string, types: unknown): boolean {
  const entry = obj(obj(types)?.[type]);
  if (entry && typeof entry.owner_only === "boolean") return entry.owner_only;
  return type === "identity" || type === "payment_card";
}

export function shownSecretFields(item: Json, types: unknown): string[] {
  const set = texts(item.secret_fields_set);
  const entry = obj(obj(types)?.[text(item.item_type)]);
  if (!entry) return set;
  return texts(entry.secret).filter((n) => set.includes(n));
}

// Secret fields that may be kept on this computer alone, by type.
export const keptHere: Record<string, string[]> = {
  login: ["password"],
  api_secret: ["value"],
  identity: ["full_name", "email", "phone", "company", "address_line1", "address_line2", "city", "state", "postal_code", "country"],
};

// A device item as the list shows it, from a `local_items_list` entry.
export function deviceItem(entry: unknown): Json | null {
  const e = obj(entry);
  if (!e || typeof e.id !== "string") return null;
  const set = texts(e.secret_fields_set);
  return {
    id: e.id,
    item_type: text(e.item_type),
    title: text(e.title),
    fields: obj(e.fields) ?? {},
    secret_fields_set: set,
    vault: { kind: "device", name: "This device only" },
    copyable: set,
    files: Array.isArray(e.files) ? e.files : [],
  };
}

export function fileStoreName(settings: unknown): string {
  return obj(settings)?.file_store === "file_manager" ? "File Manager" : "Tavlin (encrypted)";
}

// ---- Countries --------------------------------------------------------------------------------

export interface Country {
  code: string;
  name: string;
}

export const countries: Country[] = countryTable;

// ---- A server's summaries ---------------------------------------------------------------------

// How long a short-lived database login or SSH certificate lasts when its field does not say;
// `engine_shapes` of the settings may say otherwise.
const ttlMinutesDefault: Record<string, number> = { dynamic_db: 15, ssh_certificates: 10 };

function ttlDefault(settings: Json, engine: string): number {
  const served = obj(obj(settings.engine_shapes)?.[engine])?.ttl_minutes_default;
  return Number.isInteger(served) ? (served as number) : ttlMinutesDefault[engine];
}

// The server's services on one line: each protocol in capitals with its port (or its usual
// one), and the host when the service is bound to one address.
export function servicesLine(fields: Json): string {
  const addresses = Array.isArray(fields.addresses) ? fields.addresses : [];
  const out: string[] = [];
  for (const s of Array.isArray(fields.services) ? fields.services : []) {
    const r = obj(s);
    const protocol = text(r?.protocol);
    if (!r || !protocol) continue;
    const given = typeof r.port === "number" ? r.port : /^\d+$/.test(text(r.port)) ? Number(r.port) : undefined;
    const port = given ?? usualPorts[protocol];
    const host = typeof r.address === "number" ? text(obj(addresses[r.address])?.host) : "";
    out.push(`${choiceLabel(protocol)}${port !== undefined ? ` ${port}` : ""}${host ? ` on ${host}` : ""}`);
  }
  return out.join(" · ");
}

function lastsMinutes(record: Json, settings: Json, engine: string): number {
  const own = record.ttl_minutes;
  return Number.isInteger(own) && (own as number) > 0 ? (own as number) : ttlDefault(settings, engine);
}

// The short-lived database logins and SSH certificates a server offers, as rows of label and
// text; a field that cannot be read gives no row.
export function shortLivedRows(fields: Json, settings: Json): Array<{ label: string; text: string }> {
  const out: Array<{ label: string; text: string }> = [];
  const db = obj(fields.dynamic_db);
  if (db && typeof db.database === "string" && Array.isArray(db.templates)) {
    const names = db.templates.map((t) => text(obj(t)?.name)).filter(Boolean);
    out.push({
      label: "Short-lived database logins",
      text: `Database ${db.database} · ${names.join(", ")} · each login lasts ${lastsMinutes(db, settings, "dynamic_db")} min`,
    });
  }
  const certs = obj(fields.ssh_certificates);
  if (certs && Array.isArray(certs.principals) && certs.principals.every((p) => typeof p === "string")) {
    out.push({
      label: "Short-lived SSH certificates",
      text: `${(certs.principals as string[]).join(", ")} · each certificate lasts ${lastsMinutes(certs, settings, "ssh_certificates")} min`,
    });
  }
  return out;
}

// Why a server's SSH login needs the person's attention, from what the vault says of it.
export const serverWarnings = {
  cannotSignIn:
    "This server's SSH login has a user name but no password and no key. Unless the server trusts one of your vault signing keys or Zuzid SSH certificates, it cannot sign in: every SSH use, and every secret sent to a file on it, will fail. Edit the login and add its password.",
  ownerKey:
    "You sign in with this login's key from your own Tavlin Zuzid app (Send to a server…). An AI agent uses it only after you approve on your phone, for a time you choose, where your Zuzid has that turned on; otherwise, for agents, give the login a password or let it use Zuzid SSH certificates.",
  rootWithoutPassword:
    "Any command on this server can run as root: sudo needs no password here, so every command an agent runs on it asks your phone. Re-check root access in your vault on the web.",
};

// The vault names why a login cannot be used by agents in `ssh_login_why`; this is its word for
// a key that only its owner may use.
export const ownerKeyReason = "owner_key";
