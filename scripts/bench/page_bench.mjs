// What the page's benchmarks share: the median of their figures, a computer paired with the
// Corvane stand-in behind the page harness's native table, and the page opened over it.
import { launch, Native, openPage, servePage, settings } from "../../tests/e2e/page/harness.mjs";
import { control } from "../../tests/e2e/page/headless_core.mjs";

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// A computer the stand-in knows: the native table holds its device key (made and committed as
// the core would), the stand-in the public half, and the phone approves every unlock for an
// hour. `answers` adds to the table's answers.
export async function pairedNative(answers = {}) {
  const deviceId = "device-bench";
  await control("/desktop/session", { auto: { outcome: "approve" }, window_seconds: 3600 });
  const native = new Native({
    platform_target: { target: "linux-x86_64-deb", name: "bench-computer", version: "0.9.22" },
    state_get: { tier: "production", api_origin: settings.api, device_id: deviceId, name: "bench-computer", key_storage: "keychain" },
    diag_log: null, biometric_status: { available: false, kind: "none", reason: "" }, local_items_list: [],
    ...answers,
  });
  const call = async (cmd) => JSON.parse(await native.post(JSON.stringify({ key: native.key, cmd, args: null })));
  await control("/devices", { device_id: deviceId, public_key: (await call("device_key_create")).public_key });
  await call("device_key_commit");
  return native;
}

// Runs `body` with the page opened in headless Chromium over `native`, `script` added before the
// page's own, once the application is drawn; every resource timing is kept. The browser and the
// page's server end with it, and a page that threw fails the run.
export async function withBenchPage(native, script, body) {
  const browser = await launch();
  const served = await servePage();
  try {
    const opened = await openPage(browser, served.origin, native, { before: (page) => page.addInitScript(script) });
    await opened.page.locator(".appbody").waitFor({ timeout: 60000 });
    await opened.page.evaluate(() => performance.setResourceTimingBufferSize(100000));
    await body(opened.page, () => {
      if (opened.seen.errors.length) throw new Error(`the page threw: ${opened.seen.errors.join(" | ")}`);
    });
    await opened.close();
  } finally {
    await browser.close();
    await served.close();
  }
}
