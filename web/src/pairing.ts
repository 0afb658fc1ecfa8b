// Pairing this computer with the person's account: the run the welcome screen's Connect starts.
// The run reports each step to `log`, the number to tap to `show`, and ends with the connection
// record the native core has stored. Until it is built, Connect is not offered.
import type { FetchLike } from "./api";
import type { NativeClient } from "./native";
import type { Tier } from "./tier";

export interface PairLog {
  step: string;
  outcome: "ok" | "failed";
  code?: string;
  status?: number;
}

export interface PairRunArgs {
  native: NativeClient;
  fetchImpl?: FetchLike;
  tier: Tier;
  name: string;
  show: (number: string | null, text: string) => void;
  signal: AbortSignal;
  log: (entry: PairLog) => void;
}

export type PairRun = (args: PairRunArgs) => Promise<Record<string, unknown>>;

export const pairThisComputer: PairRun | null = null;
