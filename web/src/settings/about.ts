// The About pane.
import { logo, logoSizes } from "../base/blocks";
import { el } from "../base/dom";
import type { SettingsPage } from "./page";
import { connectedServer, defaultTier } from "../base/tier";
import { setRow } from "./rows";

export function aboutPane(page: SettingsPage): HTMLElement {
  const tier = page.tier ?? defaultTier;
  const server = connectedServer(tier, page.device?.api_origin);
  return el(
    "div",
    { class: "pane about" },
    logo(logoSizes.about),
    el("h2", { class: "t-head" }, "Tavlin Zuzid"),
    el("p", null, `Version ${page.version} · ${page.words.word}`),
    el("p", { class: "muted" }, "Your Tavlin vault on this computer: search, copy with your phone’s approval, one-time codes and the generator."),
    setRow(server.label, server.host),
    setRow("Updates", new URL(tier.feed).host),
    // The page cannot tell how this build itself was made; what holds for every build is that
    // an update installs only with a signature the built-in key verifies.
    setRow("Build", "Updates install only when their signature matches the key built into this app."),
  );
}
