// The small pieces every view draws with: buttons, notices, the spinner, the logo, the toast with
// its clipboard countdown, the phone-approval sheet, the confirm dialog, end times and the record
// of which secrets are on screen.
import { el, icon, setChildren, type Child } from "./dom";
import { CancelledError, isDeclined } from "./errors";
import { markDark, markLight } from "./icons";
import { sayError } from "./wording";

export type Clock = () => number;

export const logoSizes = { titlebar: 16, sidebar: 30, welcome: 96, pair: 56, lock: 80, strip: 40, about: 96 } as const;

export class Deadline {
  readonly seconds: number;
  readonly at: number;
  readonly #now: Clock;
  constructor(seconds: number, now: Clock) {
    this.seconds = Math.max(0, Math.floor(seconds));
    this.#now = now;
    this.at = now() + this.seconds * 1000;
  }
  left(): number {
    return Math.max(0, Math.ceil((this.at - this.#now()) / 1000));
  }
  fraction(): number {
    if (this.seconds === 0) return 0;
    return Math.min(1, Math.max(0, (this.at - this.#now()) / (this.seconds * 1000)));
  }
  over(): boolean {
    return this.#now() >= this.at;
  }
}

export const secretKinds = ["generated", "clipboard", "card", "identity", "code"] as const;
export type SecretKind = (typeof secretKinds)[number];

export class ShownSecrets {
  readonly #until = new Map<SecretKind, number>();
  readonly #now: Clock;
  constructor(now: Clock) {
    this.#now = now;
  }
  hold(kind: SecretKind): void {
    this.#until.set(kind, Infinity);
  }
  holdFor(kind: SecretKind, seconds: number): void {
    this.#until.set(kind, this.#now() + seconds * 1000);
  }
  release(kind: SecretKind): void {
    this.#until.delete(kind);
  }
  what(): SecretKind[] {
    const now = this.#now();
    return secretKinds.filter((kind) => (this.#until.get(kind) ?? -Infinity) > now);
  }
  shown(): boolean {
    return this.what().length > 0;
  }
}

export interface ButtonOptions {
  disabled?: boolean;
  title?: string;
  label?: string;
  icon?: string;
}

export function button(label: Child, classes: string, action?: (() => void) | null, options: ButtonOptions = {}): HTMLButtonElement {
  return el(
    "button",
    {
      type: "button",
      class: classes ? `btn ${classes}` : "btn",
      onclick: action ?? null,
      disabled: options.disabled,
      title: options.title,
      "aria-label": options.label,
    },
    options.icon ? icon(options.icon, 18) : null,
    label,
  );
}

export function iconButton(
  name: string,
  label: string,
  action?: (() => void) | null,
  options: { tone?: string; pressed?: boolean; disabled?: boolean } = {},
): HTMLButtonElement {
  return el(
    "button",
    {
      type: "button",
      class: options.tone ? `ib ${options.tone}` : "ib",
      "aria-label": label,
      title: label,
      "aria-pressed": options.pressed === undefined ? null : String(options.pressed),
      onclick: action ?? null,
      disabled: options.disabled,
    },
    icon(name, 20),
  );
}

export function notice(tone: string, iconName: string, title: string | null, ...body: Child[]): HTMLDivElement {
  return el(
    "div",
    { class: `notice ${tone}`, role: tone === "danger" ? "alert" : null },
    icon(iconName, 20),
    // The title stands on a line of its own, so it never runs into the text after it.
    el("div", { class: "noticebody" }, title ? el("strong", { class: "noticetitle" }, title) : null, ...body),
  );
}

export function spinner(): HTMLSpanElement {
  return el("span", { class: "spin", "aria-hidden": "true" });
}

export function logo(size: number, text = ""): HTMLPictureElement {
  return el(
    "picture",
    { class: "logo", "data-logo": "e1", "data-size": size },
    el("source", { media: "(prefers-color-scheme: dark)", srcset: markDark }),
    el("img", { src: markLight, width: size, height: size, alt: text, draggable: "false" }),
  );
}

// Only on macOS, where the window draws its own title bar.
export function titleBar(): HTMLDivElement {
  return el(
    "div",
    { id: "titlebar", class: "tb", "data-drag-region": "" },
    el("span", { class: "tt", "data-drag-region": "" }, logo(logoSizes.titlebar), "Tavlin Zuzid"),
  );
}

// ---- Toast -------------------------------------------------------------------------------------

export type ToastModel =
  | { kind: "info"; text: string; tone?: "ok" | "warn" | null }
  | { kind: "clip"; what: string; left: number; fraction: number }
  | { kind: "cleared" };

export const clipboardSeconds = 30;

// Seconds as minutes and two-digit seconds: "4:05".
export function minutesSeconds(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function clockText(seconds: number): string {
  if (seconds >= 60) return minutesSeconds(seconds);
  return `${seconds} s`;
}

// ---- Sheet and confirm -------------------------------------------------------------------------

export interface SheetModel {
  title: string;
  why: string;
  number: string | null;
  text: string;
  refused: boolean;
  error: string | null;
  cancel: () => void;
  retry: () => void;
}

export interface ConfirmModel {
  title: string;
  text: string;
  confirm: string;
  busy: boolean;
  run: () => void;
  // The label of the button that leaves things as they are, "Cancel" unless given.
  cancel?: string;
}

export type PhoneRun<T> = (show: (number: string | null, text: string) => void, signal: AbortSignal) => Promise<T>;

// The overlays of the window: one toast, one approval sheet, one confirm dialog at a time.
export class Overlays {
  toast: { model: ToastModel; deadline: Deadline | null } | null = null;
  clipboard: Deadline | null = null;
  sheet: SheetModel | null = null;
  confirm: ConfirmModel | null = null;
  readonly #now: Clock;
  readonly #secrets: ShownSecrets;
  readonly #toastEl: HTMLElement;
  readonly #sheetEl: HTMLElement;
  readonly #confirmEl: HTMLElement;
  // The new layout shows the sheet in its unlock card while the home view is up.
  sheetElsewhere: () => boolean = () => false;
  onSheet: () => void = () => undefined;

  constructor(now: Clock, secrets: ShownSecrets, toastEl: HTMLElement, sheetEl: HTMLElement, confirmEl: HTMLElement) {
    this.#now = now;
    this.#secrets = secrets;
    this.#toastEl = toastEl;
    this.#sheetEl = sheetEl;
    this.#confirmEl = confirmEl;
  }

  showToast(model: ToastModel | null, seconds: number | null = 4): void {
    this.clipboard = null;
    this.toast = model ? { model, deadline: seconds === null ? null : new Deadline(seconds, this.#now) } : null;
    this.drawToast();
  }

  clipboardToast(what: string): void {
    this.#secrets.holdFor("clipboard", clipboardSeconds);
    this.toast = { model: { kind: "clip", what, left: clipboardSeconds, fraction: 1 }, deadline: null };
    this.clipboard = new Deadline(clipboardSeconds, this.#now);
    this.drawToast();
  }

  tickToast(): void {
    if (this.clipboard) {
      if (this.clipboard.over()) {
        this.showToast({ kind: "cleared" }, 3);
        return;
      }
      if (this.toast?.model.kind === "clip") {
        this.toast = { ...this.toast, model: { ...this.toast.model, left: this.clipboard.left(), fraction: this.clipboard.fraction() } };
      }
      this.drawToast();
      return;
    }
    if (this.toast?.deadline?.over()) this.showToast(null);
  }

  drawToast(): void {
    const node = this.#toastEl;
    const model = this.toast?.model;
    if (!model) {
      node.hidden = true;
      setChildren(node);
      return;
    }
    node.hidden = false;
    if (model.kind === "clip") {
      const bar = el("span", { class: "bar" });
      bar.style.width = `${Math.round(model.fraction * 100)}%`;
      setChildren(
        node,
        icon("check", 20),
        el("span", null, `Copied the ${model.what} — the clipboard clears in `, el("strong", { class: "mono", "data-clip": "" }, clockText(model.left))),
        el("span", { class: "track" }, bar),
      );
    } else if (model.kind === "cleared") {
      setChildren(node, icon("check", 20), el("span", null, "Clipboard cleared."));
    } else {
      setChildren(node, icon(model.tone === "warn" ? "alert" : "lock", 20), el("span", null, model.text));
    }
  }

  askPhone<T>(title: string, why: string, run: PhoneRun<T>): Promise<T | null> {
    return new Promise<T | null>((resolve) => {
      let attempt: AbortController | null = null;
      const cancel = () => {
        attempt?.abort();
        this.sheet = null;
        this.drawSheet();
        resolve(null);
      };
      const start = () => {
        const controller = new AbortController();
        attempt = controller;
        const model: SheetModel = { title, why, number: null, text: "", refused: false, error: null, cancel, retry: start };
        this.sheet = model;
        this.drawSheet();
        const live = () => this.sheet === model && !controller.signal.aborted;
        const show = (number: string | null, text: string) => {
          if (!live()) return;
          model.number = number;
          model.text = text;
          this.drawSheet();
        };
        run(show, controller.signal).then(
          (value) => {
            if (!live()) return;
            this.sheet = null;
            this.drawSheet();
            resolve(value);
          },
          (failure) => {
            if (failure instanceof CancelledError || !live()) return;
            if (isDeclined(failure)) model.refused = true;
            else model.error = sayError(failure);
            this.drawSheet();
          },
        );
      };
      start();
    });
  }

  cancelSheet(): void {
    this.sheet?.cancel();
  }

  drawSheet(): void {
    const node = this.#sheetEl;
    const m = this.sheet;
    this.onSheet();
    if (!m || this.sheetElsewhere()) {
      node.hidden = true;
      setChildren(node);
      return;
    }
    node.hidden = false;
    setChildren(node, sheetBody(m));
  }

  openConfirm(model: ConfirmModel): void {
    this.confirm = model;
    this.drawConfirm();
  }

  closeConfirm(): void {
    this.confirm = null;
    this.drawConfirm();
  }

  drawConfirm(): void {
    const node = this.#confirmEl;
    const m = this.confirm;
    if (!m) {
      node.hidden = true;
      setChildren(node);
      return;
    }
    node.hidden = false;
    const cancel = button(m.cancel ?? "Cancel", "outline", () => this.closeConfirm(), { disabled: m.busy });
    setChildren(
      node,
      el(
        "div",
        { class: "sheet", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "confirm-title", "aria-describedby": "confirm-text" },
        el("h2", { id: "confirm-title", class: "t-title" }, m.title),
        el("p", { id: "confirm-text" }, m.text),
        el("div", { class: "acts" }, button(m.busy ? `${m.confirm}…` : m.confirm, "danger", m.run, { icon: "power", disabled: m.busy }), cancel),
      ),
    );
    if (!m.busy) cancel.focus();
  }
}

// The sheet's content, also drawn by the new layout's unlock card.
export function sheetBody(m: SheetModel): HTMLElement {
  let middle: Child[];
  let actions: Child[];
  if (m.refused) {
    middle = [notice("danger", "x", "Refused on your phone", "Nothing was shown or copied.")];
    actions = [button("Try again", "primary", m.retry, { icon: "refresh" }), button("Close", "outline", m.cancel)];
  } else if (m.error !== null) {
    middle = [notice("danger", "alert", "That did not work", m.error)];
    actions = [button("Try again", "primary", m.retry, { icon: "refresh" }), button("Close", "outline", m.cancel)];
  } else {
    const waiting = m.number !== null || m.text !== "";
    middle = [
      m.number !== null ? el("div", { class: "bignum t-number", "aria-label": `The number is ${m.number}` }, m.number) : null,
      m.text ? el("p", null, m.text) : null,
      el("p", { class: "muted wait" }, spinner(), waiting ? "Waiting for your phone…" : "Asking your vault…"),
    ];
    actions = [button("Cancel", "outline", m.cancel)];
  }
  return el(
    "div",
    { class: "sheet", role: "dialog", "aria-modal": "true", "aria-label": m.title },
    el("p", { class: "t-over" }, icon("phone", 16), "Approve on your phone"),
    el("h2", { class: "t-title" }, m.title),
    m.why ? el("p", { class: "muted" }, m.why) : null,
    ...middle,
    el("div", { class: "acts" }, ...actions),
  );
}
