// The SSH card's host trust and "Send to a server" in Chromium over the real core, against the SSH
// fixture's sshd (run by page_ssh_server.py as the fixture's tvz-client): the page asks, the core
// changes the server or writes the file over ssh, the phone is the stand-in's control port, and
// the server itself is read to see what changed.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { until } from "./harness.mjs";
import { control, coreSuite } from "./headless_core.mjs";

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through page_ssh_server.py`);
  return value;
}

const suite = coreSuite({ before, after });
const limit = 60000;
const port = need("TAVLIN_SSH_PORT");
const sshHost = `127.0.0.1:${port}`;
const knownHosts = "/home/tvz-client/.ssh/known_hosts";
const envPath = "/home/tvz-deploy/app/.env";

// The core of the paired home page_ssh_server.py made, its device key in the session's keyring
// under this run's service name.
const coreOptions = {
  env: { HOME: need("TAVLIN_E2E_CORE_HOME"), TAVLIN_KEY_STORE: undefined, TAVLIN_NOTIFY: "0",
         TAVLIN_TEST_KEY_SERVICE_SUFFIX: process.env.TAVLIN_TEST_KEY_SERVICE_SUFFIX },
};

function run(program, args) {
  return new Promise((resolve, reject) =>
    execFile(program, args, { timeout: limit }, (error, stdout, stderr) =>
      error ? reject(new Error(`${program} ${args.join(" ")}: ${stderr || error.message}`)) : resolve(stdout)));
}

function hostFingerprint() {
  const blob = Buffer.from(need("TAVLIN_SSH_HOST_KEY").split(" ")[1], "base64");
  return `SHA256:${crypto.createHash("sha256").update(blob).digest("base64").replace(/=+$/, "")}`;
}

// The vault this page reads: the secret to send and the server, and an unlock the phone approves
// at its first poll.
async function vault() {
  await control("/vault-items", {
    answer: { types: { api_secret: { public: ["allowed_hosts"], secret: ["value"] } } },
    items: [
      { id: "hf-1", item_type: "api_secret", title: "HF token", fields: {} },
      { id: "srv", item_type: "server", title: "web-01", fields: {} },
    ],
  });
  await control("/desktop/session", { auto: { outcome: "approve" }, window_seconds: 900 });
}

async function unlock(page) {
  await page.locator(".appbody").waitFor({ timeout: limit });
  await page.locator(".lockslot").getByRole("button", { name: "Unlock" }).click();
  await until(async () => (await page.locator(".lockslot").textContent()).includes("Unlocked"), "the unlock", limit);
}

// The approval the core is waiting on, once it has asked after it at least once.
async function polledApproval(route) {
  return until(async () => {
    const pending = (await control("/approvals")).approvals.filter((a) => a.state === "pending" && a.route.includes(route));
    return pending.length > 0 && pending.at(-1).polls >= 1 ? pending.at(-1).approval_id : null;
  }, `a polled ${route} approval`, limit);
}

test("Trust Zuzid certificates and Stop trusting: the phone's number, the core's note, and what sshd reads", async () => {
  await control("/host-trust/servers", {
    item_id: "web-01", ssh_host: sshHost, host_fingerprint: hostFingerprint(),
    login: { username: need("TAVLIN_SSH_SUDO_USER"), password: need("TAVLIN_SSH_SUDO_PASSWORD") },
    approval: { display_number: 42, retry_after_seconds: 0.2 },
  });
  await control("/terminal", {
    servers: [], managed: [{ item_id: "web-01", title: "web-01", ssh_host: sshHost, status: null, reason: null, jump: false }],
  });
  await vault();
  await suite.withCorePage(coreOptions, async ({ core, page }) => {
    await unlock(page);
    await page.locator(".side").getByRole("button", { name: "Settings" }).click();
    await page.locator('[data-pane-key="security"]').click();
    const row = page.locator('.sshrow[data-item="web-01"]');
    await row.waitFor({ timeout: limit });
    assert.equal(await row.locator("[data-pill]").textContent(), "Not set up");

    const banner = page.locator("#agent-tap");
    const message = row.locator('.rowmsg[data-row="trust:web-01"]');
    // One change through the page: the confirmation, the phone's number on the banner and the
    // row while the core waits, then the core's answer on the row once the phone approved.
    const change = async (press, action) => {
      await row.getByRole("button", { name: press }).click();
      await row.getByRole("button", { name: "Ask my phone" }).click();
      await banner.waitFor({ timeout: limit });
      assert.equal(await banner.locator(".bignum").textContent(), "42");
      assert.equal(await banner.locator(".taptext").textContent(), "Tap 42 on your phoneChange this server's SSH settings.");
      await until(async () => (await row.getAttribute("aria-busy")) === "true", "the row waiting");
      assert.equal(await row.locator("[data-tap-row]").textContent(),
                   "Waiting for your phone… Tap 42 on your phone to change this server's SSH settings.");
      await control(`/approvals/${await polledApproval("host-trust")}/approve`, {});
      const answer = await core.waitFor((l) => l.ok && l.value?.server === "web-01" && l.value?.action === action,
                                        `the core's ${action}`, limit);
      await until(async () => (await message.textContent()) === answer.value.note, "the core's note on the row", limit);
      assert.equal(await row.getAttribute("aria-busy"), null);
      await until(async () => !(await banner.isVisible()), "the banner gone");
      assert.equal(core.events("person-tap").at(-1), null);
      return answer.value;
    };
    const sshdReads = () => run("sudo", ["-n", "/usr/sbin/sshd", "-T"]);
    const trustedCa = /^trustedusercakeys \/etc\/ssh\/tavlin\/trusted_user_ca_keys$/m;

    const installed = await change("Trust Zuzid certificates", "install");
    assert.equal(installed.outcome, "installed");
    assert.equal(installed.note, "web-01 now trusts Zuzid SSH certificates. Everyone with access can ssh to it from their own terminal.");
    // The card is read again after the answer: the pill is the core's list, the stand-in's record.
    await until(async () => (await row.locator("[data-pill]").textContent()) === "Trusts Zuzid", "the pill", limit);
    assert.equal(await row.getByRole("button", { name: "Stop trusting" }).count(), 1);
    assert.match(await sshdReads(), trustedCa);
    assert.deepEqual((await control("/host-trust")).servers, [{ item_id: "web-01", trusted: "sshd" }]);

    const removed = await change("Stop trusting", "remove");
    assert.equal(removed.outcome, "removed");
    await until(async () => (await row.locator("[data-pill]").textContent()) === "Not set up", "the pill again", limit);
    assert.doesNotMatch(await sshdReads(), trustedCa);
    assert.deepEqual((await control("/host-trust")).servers, [{ item_id: "web-01", trusted: null }]);
  });
});

// What tvz-deploy's file holds, read over ssh with the fixture's login key (copied so that ssh
// takes a key only its owner reads).
async function readOverSsh(file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ssh-read-"));
  try {
    const key = path.join(dir, "login");
    fs.copyFileSync(path.join(need("TAVLIN_SSH_KEYS"), "login-ed25519"), key);
    fs.chmodSync(key, 0o600);
    return await run("ssh", ["-F", "none", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                             "-o", `IdentityFile=${key}`, "-o", `UserKnownHostsFile=${knownHosts}`,
                             "-o", "GlobalKnownHostsFile=none", "-o", "StrictHostKeyChecking=yes", "-p", port,
                             `${need("TAVLIN_SSH_DEPLOY_USER")}@127.0.0.1`, `cat ${file}`]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("Send to a server: the number and what it writes, then the written line with the file's sha256", async () => {
  const canary = `canary-${crypto.randomBytes(12).toString("hex")}`;
  await control("/items", { item_id: "hf-1", title: "HF token", kind: "api_secret" });
  await control("/items", { item_id: "srv", title: "web-01", kind: "server",
                            describe: { type: "server", title: "web-01", operations_granted: ["ssh_login"],
                                        ssh_host: sshHost, ssh_user: need("TAVLIN_SSH_DEPLOY_USER") } });
  await control("/secret-to-server", {
    values: { "hf-1": canary },
    login: { username: need("TAVLIN_SSH_DEPLOY_USER"), password: need("TAVLIN_SSH_DEPLOY_PASSWORD"),
             methods: ["password"], login_id: "main" },
  });
  await control("/policy", { route: "secret-to-server", mode: "ask", display_number: 42 });
  await vault();
  await suite.withCorePage(coreOptions, async ({ core, page }) => {
    await unlock(page);
    await page.getByRole("button", { name: /All items/ }).first().click();
    await page.locator(".row", { hasText: "HF token" }).click();
    await page.getByRole("button", { name: "Send to a server…" }).click();
    const dialog = page.locator("#send-to-server");
    await dialog.locator("#send-server").selectOption("srv");
    await dialog.locator("#send-path").fill(envPath);
    await dialog.locator("#send-var").fill("HF_TOKEN");
    await dialog.getByRole("button", { name: "Send", exact: true }).click();

    const box = dialog.locator("[data-approval]");
    await box.locator(".bignum").waitFor({ timeout: limit });
    assert.equal(await box.locator(".bignum").textContent(), "42");
    assert.equal(await box.locator("[data-what]").textContent(),
                 `To write hf-1 into HF_TOKEN in ${envPath} on web-01.`);
    await control(`/approvals/${await polledApproval("secret-to-server")}/approve`, {});

    const prefix = crypto.createHash("sha256").update(`HF_TOKEN=${canary}\n`).digest("hex").slice(0, 12);
    const written = `Written: HF_TOKEN in ${envPath} on web-01 — file sha256 ${prefix}…`;
    await until(async () => (await page.locator("#toast").textContent()) === written, "the written line", limit);
    assert.equal(await dialog.isVisible(), false);

    assert.equal(await readOverSsh(envPath), `HF_TOKEN=${canary}\n`);
    const said = JSON.stringify(core.lines) + core.stderr + JSON.stringify(core.calls) + (await page.content());
    assert.equal(said.includes(canary), false, "the value in the core's output, the page's calls or the page");
    const home = coreOptions.env.HOME;
    const kept = fs.readdirSync(home, { recursive: true }).map((name) => path.join(home, name))
      .filter((file) => fs.statSync(file).isFile() && fs.readFileSync(file).includes(canary));
    assert.deepEqual(kept, [], "the value in a file of the core's home");
  });
});
