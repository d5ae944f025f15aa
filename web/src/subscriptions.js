// Subscribes one callback to several native events; returns a function that ends every
// subscription, including those whose unsubscribe function arrives only after it was called.
export function subscribeAll(listen, events, callback) {
  let stopped = false;
  const unlistens = [];
  // The page has no one to tell: a failed subscription or unsubscription is dropped quietly.
  const release = (unlisten) => {
    Promise.resolve()
      .then(unlisten)
      .catch(() => {});
  };
  for (const event of events) {
    listen(event, callback).then(
      (unlisten) => {
        if (stopped) release(unlisten);
        else unlistens.push(unlisten);
      },
      () => {},
    );
  }
  return () => {
    stopped = true;
    for (const unlisten of unlistens.splice(0)) release(unlisten);
  };
}
