import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App.jsx";
import "./styles.css";

// A panel's guard shows what it caught; the page writes nothing to the console.
const options = { onCaughtError: () => {} };

createRoot(document.getElementById("root"), options).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
