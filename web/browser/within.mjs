// A time limit for any promise, shared by the browser suites' and the end-to-end runs' harnesses.

// `promise`, or a failure (marked timedOut) naming `what` once `ms` have passed.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(Object.assign(new Error(`${what} took longer than ${Math.round(ms)} ms`), { timedOut: true })),
      Math.max(0, ms),
    );
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
