// The look of every screen a person reaches, over the real core (headless_core.mjs) and the
// stand-in: the connect screens, home locked and unlocked, the vault list, each kind's detail and
// form, the Add chooser, search, the generator, import, agents with a request and a prompt, the
// settings panes, profile and the terminal. Each screen is looked at in light and dark, in a
// 1080 x 720 window at 100 % and at 200 % (the same window, half as many CSS pixels), and fails on
// what layout_audit.mjs finds; a screenshot of each goes to TAVLIN_LAYOUT_SHOTS.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { until } from "./harness.mjs";
import { browse, control, coreSuite } from "./headless_core.mjs";
import { auditScreen } from "./layout_audit.mjs";

const suite = coreSuite({ before, after });
const limit = 20000;
const shots = process.env.TAVLIN_LAYOUT_SHOTS || "";

// Classes that only mark an element for the page's code and tests; nothing draws them: the
// window's operating system, the list's spacers (sized by the code) and three settings panes.
const hooks = ["os-linux", "spacer-rows", "account", "security", "updates"];

const looks = [
  { name: "light-100", colorScheme: "light", viewport: { width: 1080, height: 720 }, scale: "css" },
  { name: "dark-100", colorScheme: "dark", viewport: { width: 1080, height: 720 }, scale: "css" },
  { name: "light-200", colorScheme: "light", viewport: { width: 540, height: 360 }, scale: "device" },
  { name: "dark-200", colorScheme: "dark", viewport: { width: 540, height: 360 }, scale: "device" },
];

const types = {
  login: { public: ["urls", "username"], secret: ["password", "totp"] },
  server: { public: ["addresses", "services", "environment", "os"], secret: ["logins"] },
  api_secret: { public: ["allowed_hosts"], secret: ["value"] },
  secure_note: { public: [], secret: ["note"] },
  identity: { public: [], secret: ["full_name", "email", "phone", "country"] },
  payment_card: { public: ["brand", "last4", "cardholder_name"], secret: ["number", "exp_month", "exp_year", "cvv"], derived: ["brand", "last4"] },
  key: { public: ["kind", "public_key", "fingerprint", "comment"], secret: ["key_material"] },
  document: { public: ["category", "issued_on", "expires_on"], secret: [] },
};
const items = [
  { id: "i-login", item_type: "login", title: "GitHub", fields: { username: "pat@example.com", urls: ["https://github.com/login"] }, copyable: ["password", "totp"], secret_fields_set: ["password", "totp"] },
  { id: "i-server", item_type: "server", title: "web-01 production", fields: { addresses: [{ kind: "public", host: "web-01.example.com" }], services: [{ protocol: "ssh", port: 22 }], environment: "production", os: "linux" } },
  { id: "i-api", item_type: "api_secret", title: "Deploy token", fields: { allowed_hosts: ["deploy.example.com"] }, copyable: ["value"], secret_fields_set: ["value"] },
  { id: "i-note", item_type: "secure_note", title: "Wi-Fi at home", fields: {}, secret_fields_set: ["note"] },
  { id: "i-identity", item_type: "identity", title: "Passport details", fields: {}, secret_fields_set: ["full_name", "email"] },
  { id: "i-card", item_type: "payment_card", title: "Everyday card", fields: { brand: "visa", last4: "4242", cardholder_name: "Pat Person" } },
  { id: "i-key", item_type: "key", title: "Release signing key", fields: { kind: "ssh", fingerprint: "SHA256:q3v8b1mJ0f5m2CwQ8d1Gm3c7o3Yb9kqvX6Yy8z0abcd", comment: "release@example.com" } },
  { id: "i-document", item_type: "document", title: "Rental contract", fields: { category: "legal", issued_on: "2025-04-01" } },
];
const generator = { min_length: 8, max_length: 128, default_length: 20, classes: ["lower", "upper", "digits", "symbols"],
                    default_classes: ["lower", "upper", "digits", "symbols"], symbols: "!#$%&*+-=?@^_",
                    passphrase: { min_words: 4, max_words: 12, default_words: 6, separator: "-" } };
const importFormats = [{ key: "chrome_csv", label: "Chrome (.csv)", accept: ".csv" }, { key: "bitwarden_json", label: "A JSON export (.json)", accept: ".json" }];
const person = { user_id: "u-1", email: "pat@example.com", name: "Pat Person", display_name: "Pat Person" };
const request = {
  client: { name: "code-agent", client_id: "cid-code", redirect_kind: "loopback" },
  client_class: "local",
  items: [{ item_id: "i-login", title: "GitHub", item_type: "login", hosts: ["github.com"],
            permissions: { allowed: ["see", "use"] }, channels: { allowed: ["http", "browser"] } }],
};

// Looks at the screen shown now in every look: the problems found, each with the screen's and the
// look's name; a screenshot of each into `shots`.
async function lookAt(page, screen, found) {
  for (const look of looks) {
    await page.emulateMedia({ colorScheme: look.colorScheme });
    await page.setViewportSize(look.viewport);
    // Two frames: the new size laid out and drawn.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    for (const problem of [...await page.evaluate(auditScreen, { hooks }), ...await page.evaluate(sideFooter)]) {
      found.push(`${screen} [${look.name}]: ${problem}`);
      console.log(found.at(-1));
    }
    if (shots) await page.screenshot({ path: path.join(shots, `${screen}-${look.name}.png`), scale: look.scale });
  }
  await page.setViewportSize(looks[0].viewport);
  await page.emulateMedia({ colorScheme: "light" });
}

// The side bar's last entry, the account button, scrolled to: wholly in the window. (Runs in the
// page; the side bar is left scrolled as it was.)
function sideFooter() {
  const bar = document.querySelector(".side");
  const last = bar?.querySelector("#acct-button");
  if (!bar || !last || last.getClientRects().length === 0) return [];
  const kept = bar.scrollTop;
  bar.scrollTop = bar.scrollHeight;
  const r = last.getBoundingClientRect();
  bar.scrollTop = kept;
  return r.bottom <= innerHeight + 1 && r.top >= -1 ? [] : [`the side bar's account button is out of reach (${Math.round(r.top)}..${Math.round(r.bottom)} of ${innerHeight})`];
}

// Rows of the agents' cards whose parts do not start at the row's left edge, or that draw a
// divider of their own beside the next row's. (Runs in the page.)
function cardRows() {
  const found = [];
  for (const row of document.querySelectorAll(".agents .card .setrow")) {
    const left = row.getBoundingClientRect().left;
    for (const part of row.children) {
      const r = part.getBoundingClientRect();
      if (r.width > 0 && Math.abs(r.left - left) > 1) found.push(`${row.textContent.slice(0, 40)}: "${part.textContent.slice(0, 30)}" starts at ${Math.round(r.left - left)} px`);
    }
    const next = row.nextElementSibling;
    if (next?.classList.contains("setrow") && parseFloat(getComputedStyle(row).borderBottomWidth) > 0 && parseFloat(getComputedStyle(next).borderTopWidth) > 0) {
      found.push(`${row.textContent.slice(0, 40)}: two dividers`);
    }
  }
  return found;
}

// Where a view's column starts in the main area, and its padding. (Runs in the page.)
function viewEdge(selector) {
  const view = document.querySelector(selector);
  const main = document.querySelector(".mainarea").getBoundingClientRect();
  const s = getComputedStyle(view);
  return [Math.round(view.getBoundingClientRect().left - main.left), s.paddingLeft, s.paddingTop];
}

async function viewEdgeOf(page, entry, selector) {
  await side(page, entry);
  await shown(page, selector);
  const edge = await page.evaluate(viewEdge, selector);
  await side(page, "Generator");
  await shown(page, ".generator .genvalue");
  return edge;
}

const side = (page, name) => page.locator(".side").getByRole("button", { name, exact: true }).click();
const shown = (page, selector) => page.locator(selector).first().waitFor({ timeout: limit });

test("every screen is laid out whole, in light and dark, at 100 % and 200 %", async () => {
  if (shots) fs.mkdirSync(shots, { recursive: true });
  await control("/reset", {});
  await control("/desktop/pair", { display_number: 42 });
  await control("/desktop/session", { window_seconds: 300, display_number: 42 });
  await control("/vault-items", { items, answer: { types, person, generator, settings: { import: { formats: importFormats, max_bytes: 1 << 20 } },
                                                   favourites_enabled: true } });
  const found = [];
  // Reduced motion: what is read and shot is the end of every transition.
  const context = { deviceScaleFactor: 2, viewport: looks[0].viewport, reducedMotion: "reduce" };
  await suite.withCorePage({ page: { context } }, async ({ core, page, opened }) => {
    const stage = () => page.locator("#stage").textContent();
    // A view of the navigation: its entry pressed, looked at once `selector` shows.
    const visit = async (entry, selector, screen) => {
      await side(page, entry);
      await shown(page, selector);
      await lookAt(page, screen, found);
    };
    // ---- Connect screens --------------------------------------------------------------------
    await shown(page, "#stage .welcome");
    await lookAt(page, "welcome", found);
    await page.getByRole("button", { name: "About and updates" }).click();
    await shown(page, ".set");
    await lookAt(page, "welcome-about", found);
    await page.getByRole("button", { name: "Back", exact: true }).click();
    await control("/script", { host: "api", path: "/.well-known/oauth-protected-resource/mcp/credentials", status: 404, body_json: { detail: "not here" } });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await until(async () => (await stage()).includes("Stopped while"), "the connect error");
    await lookAt(page, "connect-error", found);
    await control("/script/clear", {});
    await page.getByRole("button", { name: "Back", exact: true }).click();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    const address = await core.nextOpened(0, "the sign-in address");
    await until(async () => (await stage()).includes("Sign in through your browser…"), "the sign-in screen");
    await lookAt(page, "connect-sign-in", found);
    assert.match(await browse(address), / 200$/);
    await page.getByLabel("The number is 42").waitFor({ timeout: limit });
    await lookAt(page, "connect-number", found);
    await control("/approvals/latest/approve", {});

    // ---- Home, locked and unlocked --------------------------------------------------------
    await shown(page, ".appbody .home");
    await lookAt(page, "home-locked", found);
    await page.locator(".lockslot").getByRole("button", { name: "Unlock" }).click().catch(async () => {
      await page.getByRole("button", { name: "Unlock with my phone" }).click();
    });
    await until(async () => (await page.locator("#sheet").textContent()).includes("42"), "the unlock number");
    await lookAt(page, "unlock-sheet", found);
    await control("/approvals/latest/approve", {});
    await until(async () => (await page.locator(".lockslot").textContent()).includes("Unlocked"), "the unlock");
    await until(async () => (await page.locator(".sync").textContent()).includes("Last synced"), "the sync time on home");
    await lookAt(page, "home-unlocked", found);
    // An entry's tip opens beside the side bar: the entries under it stay in view and clickable.
    await page.locator(".side").getByRole("button", { name: "AI agents", exact: true }).hover();
    await page.locator("#sidetip").waitFor({ state: "visible", timeout: limit });
    assert.deepEqual(await page.evaluate(() => {
      const tip = document.getElementById("sidetip").getBoundingClientRect();
      const bar = document.querySelector(".side").getBoundingClientRect();
      const covered = [...document.querySelectorAll(".side button.nav")].filter((b) => {
        const r = b.getBoundingClientRect();
        if (r.bottom > Math.min(bar.bottom, innerHeight)) return false; // scrolled out of the side bar
        return !b.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
      });
      return [tip.left >= bar.right, getComputedStyle(document.getElementById("sidetip")).pointerEvents, covered.map((b) => b.textContent)];
    }), [true, "none", []], "the side bar's tip");
    if (shots) await page.screenshot({ path: path.join(shots, "side-tip-light-100.png") });
    await page.mouse.move(700, 400);

    // ---- The vault ----------------------------------------------------------------------
    await page.locator(".side").getByRole("button", { name: /^All items/ }).click();
    await shown(page, ".rows .row");
    await lookAt(page, "vault-list", found);
    for (const item of items) {
      await page.locator(`[data-item-id="${item.id}"] button.row`).click();
      await shown(page, `.dpane[data-item-id="${item.id}"]`);
      await lookAt(page, `detail-${item.item_type}`, found);
      await page.locator(".dpane").getByRole("button", { name: "Edit", exact: true }).click();
      await shown(page, ".itemform");
      await lookAt(page, `form-${item.item_type}`, found);
      await page.locator(".itemform").getByRole("button", { name: "Cancel", exact: true }).click();
    }
    await page.locator(".toolbar").getByRole("button", { name: "Add", exact: true }).click();
    await shown(page, ".picker");
    await lookAt(page, "add-chooser", found);
    await page.locator(".picker").getByRole("button", { name: "Login" }).click();
    await shown(page, ".itemform");
    await lookAt(page, "form-new-login", found);
    // Its end: the files and where to keep it.
    await page.locator(".itemform").getByRole("button", { name: "Cancel", exact: true }).scrollIntoViewIfNeeded();
    await lookAt(page, "form-new-login-end", found);
    await page.locator(".itemform").getByRole("button", { name: "Cancel", exact: true }).click();
    await page.locator("#search").fill("no such thing");
    await until(async () => (await page.locator(".list .empty").textContent()).includes("Nothing matches."), "no result");
    await lookAt(page, "search-nothing", found);
    await page.locator("#search").fill("");

    // ---- Generator, import, agents ---------------------------------------------------------
    await visit("Generator", ".generator .genvalue", "generator");
    // The generator starts where the other views start, with their padding.
    assert.deepEqual(await page.evaluate(viewEdge, ".generator"), await viewEdgeOf(page, "Profile", ".profile"), "the generator's edge");
    await visit("Import", ".import", "import");
    await visit("AI agents", ".agents", "agents");
    // Its card's rows read from one left edge, with one divider between two rows.
    assert.deepEqual(await page.evaluate(cardRows), [], "the agents' card rows");
    // A request an agent's sign-in left: the page finds it at its next look and asks at once.
    await control("/agents/requests", { request });
    await side(page, "Home");
    await side(page, "AI agents");
    await shown(page, "#consent .sheet");
    await lookAt(page, "agents-request", found);
    await page.keyboard.press("Escape");
    await until(() => page.locator("#consent").isHidden(), "the request's sheet closed");
    // What the page says about the request it no longer asks goes before the next screens.
    await until(() => page.locator("#toast").isHidden(), "the toast gone", limit);

    // ---- Settings, profile, terminal -------------------------------------------------------
    await side(page, "Settings");
    for (const pane of await page.locator("[data-pane-key]").evaluateAll((all) => all.map((b) => b.getAttribute("data-pane-key")))) {
      await page.locator(`[data-pane-key="${pane}"]`).click();
      await shown(page, `.setbody[data-pane="${pane}"]`);
      await lookAt(page, `settings-${pane}`, found);
    }
    // About's rows, and their dividers, are as wide as its pane.
    await page.locator('[data-pane-key="about"]').click();
    assert.deepEqual(await page.evaluate(() => {
      const pane = document.querySelector(".pane.about");
      const width = pane.getBoundingClientRect().width;
      return [...pane.querySelectorAll(":scope > .setrow")].filter((r) => Math.abs(r.getBoundingClientRect().width - width) > 1).map((r) => r.textContent);
    }), [], "About's rows narrower than the pane");
    // Agent tools turned on: the switch looks on, its knob at the right, in the primary colour.
    await page.locator('[data-pane-key="security"]').click();
    const toolsSwitch = page.locator('[data-key="agent-tools-switch"]');
    await toolsSwitch.check();
    await until(async () => (await page.locator("[data-tools-message]").textContent().catch(() => "")).startsWith("Agent tools are on."),
                "agent tools on", limit);
    await toolsSwitch.scrollIntoViewIfNeeded();
    const drawn = await toolsSwitch.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).backgroundPosition]);
    assert.deepEqual(drawn, ["rgb(11, 111, 164)", "16px 0px"], "the switch of agent tools does not look on");
    await lookAt(page, "settings-agent-tools-on", found);
    // The disconnect dialog, at each size: its buttons in the window.
    await page.locator('[data-pane-key="account"]').click();
    await page.getByRole("button", { name: "Disconnect", exact: true }).click();
    await shown(page, "#confirm [role=alertdialog]");
    await lookAt(page, "confirm-disconnect", found);
    await page.locator("#confirm").getByRole("button", { name: "Cancel", exact: true }).click();
    await visit("Profile", ".profilehead", "profile");
    await visit("Terminal", ".terminal", "terminal");

    // Last, the agent channel's prompt as the core sends it for a bridge's pairing: the core
    // itself holds no such prompt, so its answer to the prompt is not looked at.
    await opened.emit("agent-channel-prompt", { kind: "pair", id: "p1", client_id: "bridge-1", name: "bridge.py", code: "111222", agents: [] });
    await shown(page, "#agent-prompt [role=alertdialog]");
    await lookAt(page, "agents-prompt", found);
  });
  assert.deepEqual(found, [], `${found.length} problems:\n${found.join("\n")}`);
});
