// What the SSH tests share: a promise the test settles by hand, and a turn of the event loop.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

export const settle = () => new Promise((r) => setTimeout(r, 0));
