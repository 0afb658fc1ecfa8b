// The page's own error values: Corvane's refusals as the desktop API client reads them, and the
// cancellation of an operation whose dialog went away.

export interface VaultChoice {
  id: string;
  name: string;
}

export class VaultApiError extends Error {
  readonly code: string;
  readonly detail: string;
  readonly status: number;
  readonly reason: string | null;
  readonly choices: VaultChoice[] | null;

  constructor(code: string, message: string, status: number, reason: string | null = null, choices: VaultChoice[] | null = null) {
    super(`${code}: ${message}`);
    this.name = "VaultApiError";
    this.code = code;
    this.detail = message;
    this.status = status;
    this.reason = reason;
    this.choices = choices;
  }
}

export class CancelledError extends Error {
  readonly code = "cancelled";
  constructor() {
    super("Cancelled.");
    this.name = "CancelledError";
  }
}

export const lockedError = { message: "Your passwords are locked — approve on your phone to unlock.", code: "locked" } as const;
export const useOnlyError = { message: "Shared with you to use only — it is not shown or copied.", code: "share_use_only" } as const;

// A failure whose code says the person refused on the phone.
export function isDeclined(failure: unknown): boolean {
  if ((failure as { code?: unknown } | null)?.code === "approval_declined") return true;
  const text = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : "";
  return /^approval_declined(:|$)/.test(text.trim());
}
