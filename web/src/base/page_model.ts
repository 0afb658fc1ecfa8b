// What the page is showing and where it can go, shared by the shell that keeps this state and the
// views that read it: the connect phase, the view, the vault scope, the navigation targets and the
// answers the page holds.
export type Phase = "loading" | "welcome" | "signin" | "pair" | "pair-error" | "presettings" | "app";

export type View = "home" | "vault" | "generator" | "import" | "agents" | "settings" | "profile" | "terminal";
export type Scope = { kind: "category"; key: string } | { kind: "favourites" } | { kind: "recent" } | { kind: "attention" } | { kind: "vault"; id: string };
export interface DeviceState {
  tier?: unknown;
  api_origin?: unknown;
  device_id?: unknown;
  name?: unknown;
  key_storage?: unknown;
}

export type Every = (ms: number, run: () => void) => () => void;
export interface VaultAnswer {
  items: unknown[];
  [key: string]: unknown;
}

export type NavTarget = { kind: "view"; view: View } | { kind: "scope"; scope: Scope } | { kind: "web"; path: string };
