// The tier record names the servers this computer talks to. There is one, the production tier.
import { origins } from "./settings";

export interface Tier {
  readonly id: string;
  readonly label: string;
  readonly appName: string;
  readonly identifier: string;
  readonly console: string;
  readonly api: string;
  readonly accountHost: string;
  readonly mcpServer: string;
  readonly connected: string;
  readonly connectFailed: string;
  readonly feed: string;
}

export const production: Tier = Object.freeze({
  id: "production",
  label: "Production",
  appName: "Tavlin Zuzid",
  identifier: "ai.tavlin.vault",
  console: origins.console,
  api: origins.api,
  accountHost: origins.accountHost,
  mcpServer: `${origins.console}/mcp/credentials`,
  connected: `${origins.accountHost}/connected`,
  connectFailed: `${origins.accountHost}/connect-failed`,
  feed: origins.feed,
});

export const tiers: readonly Tier[] = [production];
export const defaultTier = production;

export function tierForOrigin(api: unknown): Tier | null {
  return tiers.find((t) => t.api === api) ?? null;
}

// The tier's label names the build's server set, which tells the person nothing: a connected
// computer is connected to the person's Tavlin account, at the host shown beside it.
export const connectedText = "Connected to your Tavlin account";

export function connectionLabel(api: unknown): string {
  return tierForOrigin(api) ? connectedText : "Not connected";
}

export function mcpServerAddress(tier: Tier, served: unknown): string {
  if (typeof served !== "string") return tier.mcpServer;
  let url: URL;
  try {
    url = new URL(served);
  } catch {
    return tier.mcpServer;
  }
  const fromTier = url.origin === tier.console || url.origin === tier.accountHost;
  if (url.protocol !== "https:" || !fromTier || url.search !== "" || url.hash !== "" || served.includes("?") || served.includes("#")) {
    return tier.mcpServer;
  }
  return url.href;
}

export function connectedServer(tier: Tier, api: unknown): { label: string; host: string } {
  return { label: connectionLabel(api), host: tierForOrigin(api) ? new URL(tier.console).host : "Connect on the first screen." };
}
