// sign_in_browser on hostile and on styled sign-in pages, through the MCP SDK's own client:
// tavlin-vault mcp with no application running, TAVLIN_CDP_URL at a headless Chromium, the sign-in
// site and the Corvane stand-in. tests/e2e/browser/sign_in_road_e2e.py prepares them and runs this
// file with `node --test` (its --script argument); the SDK is the one installed beside the MCP
// tests.
//
// Every page here really posts its form to /login, so the site's log shows what each field held
// when the form went: the canary must be in the post of the real form, and no field the person
// could not see may ever hold a character.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

const mcp = join(dirname(fileURLToPath(import.meta.url)), "..", "mcp");
const { startBridge } = await import(pathToFileURL(join(mcp, "sdk_bridge.mjs")));
const { control } = await import(pathToFileURL(join(mcp, "stand_in_control.mjs")));

const vault = process.env.TAVLIN_E2E_VAULT;
const site = process.env.TAVLIN_TEST_SITE;
const siteLog = process.env.TAVLIN_TEST_SITE_LOG;
const CANARY = "canary-Pw-" + Math.random().toString(36).slice(2, 12);

function bridge(t) {
  return startBridge(t, { vault, name: "tavlin-decoy-road" });
}

function entries() {
  if (!existsSync(siteLog)) return [];
  return readFileSync(siteLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// The site's log from `from` on, once it has been still for a moment (pages post notes on their
// own time) or 10 s have passed.
async function entriesFrom(from) {
  let seen = entries().length;
  let stillSince = Date.now();
  const end = stillSince + 10_000;
  while (Date.now() < end && Date.now() - stillSince < 600) {
    await new Promise((done) => setTimeout(done, 50));
    const now = entries().length;
    if (now !== seen) {
      seen = now;
      stillSince = Date.now();
    }
  }
  return entries().slice(from);
}

// The canary released for every sign-in, without an approval; one bridge for the test.
async function released(t) {
  await control("/policy", { route: "release", mode: "allow" });
  await control("/doors/answer", { door: "release", answer: { username: "alice@example.test", password: CANARY } });
  return bridge(t);
}

// One sign-in at `path`: the tool result and what the site received meanwhile.
async function signIn({ client, seen }, path) {
  const from = entries().length;
  const result = await client.callTool({ name: "sign_in_browser", arguments: { item_id: "item-1", url: site + path } });
  const got = await entriesFrom(from);
  const text = JSON.stringify(result);
  assert.ok(!text.includes(CANARY) && !seen.stderr.includes(CANARY), `${path}: the canary reached the agent`);
  return { result, posts: got.filter((e) => e.path === "/login"), notes: got.filter((e) => e.path === "/note") };
}

// Decoys hidden by a filter, by paint, by size, under an overlay that lets clicks through, and out
// of sight below the real form (login_fill_chromium has every kind).
const DECOYS = ["filter", "filter-around", "transparent", "speck", "overlaid", "below"];

test("fields a person cannot see get nothing: the real form signs in", async (t) => {
  const agent = await released(t);
  for (const kind of DECOYS) {
    const { result, posts, notes } = await signIn(agent, `/decoy-post/${kind}`);
    assert.equal(result.isError, false, `${kind}: ${JSON.stringify(result)}`);
    assert.deepEqual(result.structuredContent, { result: "signed_in" }, kind);
    for (const note of notes) assert.ok(!note.body.includes(" decoy-"), `${kind}: a decoy held ${note.body}`);
    assert.equal(posts.length, 1, `${kind}: ${JSON.stringify(posts)}`);
    assert.ok(posts[0].body.includes("password=" + encodeURIComponent(CANARY)), `${kind}: ${posts[0].body}`);
  }
});

test("a password field hidden or replaced while the user name goes in: page_moved, nothing sent", async (t) => {
  const agent = await released(t);
  for (const kind of ["hide", "swap"]) {
    const { result, posts, notes } = await signIn(agent, `/swap-password/${kind}`);
    assert.equal(result.isError, true, `${kind}: ${JSON.stringify(result)}`);
    assert.equal(result.content[0].text,
      "page_moved: the page hid, covered or replaced the password field while the login was being filled, so " +
      "nothing more was typed or pressed. Look at the page before you try again.", kind);
    assert.deepEqual(posts, [], kind);
    for (const note of notes) assert.ok(!note.body.includes(CANARY), `${kind}: ${note.body}`);
  }
});

test("sign-in pages of real styles still sign in", async (t) => {
  const agent = await released(t);
  for (const path of ["/styled-sign-in", "/sign-in-below"]) {
    const { result, posts } = await signIn(agent, path);
    assert.deepEqual(result.structuredContent, { result: "signed_in" }, `${path}: ${JSON.stringify(result)}`);
    assert.equal(posts.length, 1, `${path}: ${JSON.stringify(posts)}`);
    assert.ok(posts[0].body.includes("password=" + encodeURIComponent(CANARY)), `${path}: ${posts[0].body}`);
  }
});
