import { useEffect, useState } from "react";
import { invoke, listen } from "./shell/glue.js";
import { subscribeAll } from "./subscriptions.js";

const WATCHED_EVENTS = ["device-event", "clipboard-watching-changed"];

function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error);
}

export default function App() {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);

  useEffect(() => {
    let mounted = true;
    const readState = () =>
      invoke("state").then(
        (value) => {
          if (!mounted) return;
          setState(value);
          setError(null);
        },
        (reason) => {
          if (mounted) setError(errorText(reason));
        },
      );
    readState();
    const unsubscribe = subscribeAll(listen, WATCHED_EVENTS, readState);
    return () => {
      mounted = false;
      unsubscribe();
    };
  }, []);

  return (
    <main className="app">
      <header className="app-header">
        <h1>Lindevar</h1>
        <p>Синхронизация буфера обмена между вашими устройствами</p>
      </header>
      <section className="card">
        <h2>Состояние</h2>
        {error !== null ? (
          <p className="error" data-testid="state-error">
            {error}
          </p>
        ) : state === null ? (
          <p className="muted">Загрузка…</p>
        ) : (
          <pre data-testid="state">{JSON.stringify(state, null, 2)}</pre>
        )}
      </section>
    </main>
  );
}
