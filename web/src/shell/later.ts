// The views behind the navigation, loaded when they are first opened: the first screen (connect,
// unlock, the vault list) loads only what it draws, and the window's web process holds no code
// that nobody asked for yet. A view not loaded yet draws nothing and is drawn again once it is.

export class Later<T> {
  readonly #load: () => Promise<T>;
  #module: T | null = null;
  #loading: Promise<T> | null = null;

  constructor(load: () => Promise<T>) {
    this.#load = load;
  }

  // The module, loading it once; a load that failed is tried again the next time.
  get(): Promise<T> {
    this.#loading ??= this.#load().then(
      (module) => (this.#module = module),
      (failure: unknown) => {
        this.#loading = null;
        throw failure;
      },
    );
    return this.#loading;
  }

  // The module when it is loaded; otherwise null, and the first asker's `loaded` runs once it is
  // (it draws again what is shown then).
  now(loaded: () => void): T | null {
    if (this.#module === null && this.#loading === null) this.get().then(loaded, () => undefined);
    return this.#module;
  }
}

export const later = {
  settings: new Later(() => import("./settings_view")),
  profile: new Later(() => import("../profile")),
  importer: new Later(() => import("../vault/import")),
  send: new Later(() => import("../ssh/send")),
};

// Every view loaded, for tests that draw them at once.
export async function loadAllViews(): Promise<void> {
  await Promise.all(Object.values(later).map((view) => view.get()));
}
