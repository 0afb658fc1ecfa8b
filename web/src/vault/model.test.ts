import { describe, expect, test } from "vitest";
import {
  changedFields,
  checkField,
  checkForm,
  countries,
  emptyValues,
  fieldDefinitions,
  healthOf,
  isHost,
  profileOf,
  valuesFromItem,
  type FieldDef,
} from "./model";

const def = (name: string, format: string | null, extra: Partial<FieldDef> = {}): FieldDef => ({
  name, secret: false, format, bound: null, choices: null, choiceNames: {}, label: name, placeholder: "", helper: null,
  multiline: false, ...extra,
});

describe("field checks", () => {
  test.each([
    ["1.2.3", false],
    ["999.1.1.1", false],
    ["01.2.3.4", false],
    ["db-1.example.com.", true],
    ["-db.example.com", false],
    ["10.0.0.5", true],
    ["::1", true],
  ])("host %s is a host: %s", (value, ok) => {
    expect(isHost(value)).toBe(ok);
    expect(checkField(def("host", "host"), value)).toBe(ok ? null : "That isn't an IP address or a domain name.");
  });

  const year = 2026;
  test.each([
    ["host_list", ["[::1]:8443", "api.example.com:443", ""], null],
    ["host_list", ["api.example.com:99999"], "Each one is a name like api.example.com, with an optional :port."],
    ["card_number", "4242 4242 4242 4242", null],
    ["card_number", "4242 4242 4242 4243", "That card number doesn't check out. Check it against the card."],
    ["card_year", String(year - 1), "The year is four digits, this year or later."],
    ["card_year", String(year), null],
    ["card_year", String(year + 30), null],
    ["card_year", String(year + 31), "The year is four digits, this year or later."],
    ["totp_seed", "jbsw y3dp ehpk 3pxp", null],
    ["totp_seed", "jbsw y3dp ehpk 3px", "That isn't an authenticator key: it is the letters and digits shown beside the QR code."],
    ["date", "2025-02-29", "Write the date as YYYY-MM-DD."],
    ["date", "2024-02-29", null],
    ["url_list", ["https://user:pw@example.com"], "That isn't a web address. Start it with https://."],
    ["path_list", ["/v1/../x"], "Each path starts with /, like /v1/charges."],
    ["phone", "+91 98765 43210", null],
    ["phone", "12345", "That isn't a phone number. Use 7 to 15 digits, with an optional +."],
  ])("%s %j → %s", (format, value, message) => {
    expect(checkField(def("f", format), value, {}, year)).toBe(message);
  });

  test("the same service twice, once by its usual port, is listed twice", () => {
    const services = [{ protocol: "ssh", port: "", address: "" }, { protocol: "ssh", port: "22", address: "" }];
    expect(checkField(def("services", "service_list"), services)).toBe("That service is listed twice.");
    expect(checkField(def("services", "service_list"), [services[0], { protocol: "ssh", port: "2222", address: "" }])).toBeNull();
  });

  test("a login with only a label needs its user name; an empty one is dropped", () => {
    const logins = def("logins", "login_list");
    expect(checkField(logins, [{ label: "deploy", username: "", password: "", key_item_id: "", service: "" }])).toBe("Add the user name.");
    expect(checkField(logins, [{ label: "", username: "", password: "", key_item_id: "", service: "" }])).toBeNull();
  });

  test("a key is checked by its kind", () => {
    const key = def("key_material", null);
    expect(checkField(key, "hello", { kind: "ssh_private_key" })).toBe("That isn't an SSH private key.");
    expect(checkField(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nx", { kind: "ssh_private_key" })).toBeNull();
    expect(checkField(key, "[1]", { kind: "service_account" })).toBe("That isn't a service-account JSON file.");
    expect(checkField(key, "anything", { kind: "other" })).toBeNull();
  });
});

const answer = {
  types: {
    login: { public: ["urls", "username", "allowed_hosts", "strength"], secret: ["password", "totp"], derived: ["strength"] },
    payment_card: { public: ["brand", "last4", "cardholder_name"], secret: ["number", "exp_month", "exp_year", "cvv"], derived: ["brand", "last4"] },
    server: { public: ["addresses", "services", "dynamic_db"], secret: ["logins"] },
  },
  settings: { fields: { login: { public: { username: { } }, secret: { password: 5 } } }, title_max: 50 },
};

describe("forms", () => {
  test("definitions leave out derived and engine-shaped fields and put allowed_hosts last", () => {
    expect(fieldDefinitions("login", answer).map((d) => d.name)).toEqual(["urls", "username", "password", "totp", "allowed_hosts"]);
    expect(fieldDefinitions("server", answer).map((d) => d.name)).toEqual(["addresses", "services", "logins"]);
    expect(fieldDefinitions("login", answer).find((d) => d.name === "password")?.bound).toBe(5);
    expect(fieldDefinitions("login", answer).find((d) => d.name === "username")?.placeholder).toBe("you@example.com");
  });

  test("whole-form rules add their messages without replacing a field's own", () => {
    const defs = fieldDefinitions("payment_card", answer);
    const values = { ...emptyValues(defs), exp_month: "4", cvv: "12" };
    expect(checkForm("payment_card", defs, " ", values, "create", 50, 2026)).toEqual({
      title: "Give it a name.",
      number: "A payment card needs its number.",
      exp_year: "The expiry is a month and a year: give both, or neither.",
      cvv: "The security code is the 3 or 4 digits on the card.",
    });
    expect(checkForm("payment_card", defs, "x".repeat(51), { ...values, cvv: "" }, "edit", 50, 2026)).toEqual({
      title: "At most 50 characters.",
      exp_year: "The expiry is a month and a year: give both, or neither.",
    });
  });

  test("an edit sends typed secrets and changed public fields, an emptied list as []", () => {
    const defs = fieldDefinitions("login", answer);
    const start = valuesFromItem(defs, { urls: ["https://github.com/login"], username: "me " });
    expect(changedFields(defs, start, "edit", start)).toEqual({});
    expect(changedFields(defs, { ...start, urls: [""], password: " pw " }, "edit", start)).toEqual({ urls: [], password: " pw " });
    expect(changedFields(defs, { ...emptyValues(defs), username: " me ", password: "p" }, "create")).toEqual({ username: "me", password: "p" });
  });
});

describe("health and profiles", () => {
  const health = { weak: ["a", "b"], breached: [], reused: [], unchecked: [] };
  test.each([
    [{ id: "a", secret_fields_set: ["password"] }, "weak"],
    [{ id: "b", secret_fields_set: ["password"], vault: { kind: "organization", organization_id: "o1" } }, null],
    [{ id: "c", secret_fields_set: ["password"] }, "strong"],
    [{ id: "a", secret_fields_set: [] }, null],
  ])("%j → %s", (item, wanted) => {
    expect(healthOf(item, health)).toBe(wanted);
  });

  test("a logo only from an /org-logos/ path, from the API origin", () => {
    const item = (url: string) => ({ profile: { kind: "organization", organization_id: "o1", organization_name: "Acme", organization_logo_url: url } });
    expect(profileOf(item("/org-logos/abcdefghijklmnop"), "https://api.example").logo).toBe("https://api.example/org-logos/abcdefghijklmnop");
    expect(profileOf(item("https://evil.example/org-logos/abcdefghijklmnop"), "https://api.example").logo).toBeNull();
    expect(profileOf(item("/org-logos/short"), "https://api.example").logo).toBeNull();
    expect(profileOf({ vault: { kind: "organization", vault_id: "v9" } }).key).toBe("org:v9");
  });
});

test("the country list is ISO 3166-1 with Kosovo, 250 names and codes", () => {
  expect(countries).toHaveLength(250);
  expect(countries.find((c) => c.code === "XK")?.name).toBe("Kosovo");
  expect(countries.find((c) => c.code === "IN")?.name).toBe("India");
  expect(new Set(countries.map((c) => c.code)).size).toBe(250);
});
