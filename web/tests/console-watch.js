import { vi } from "vitest";

// Silences every console method and records what reached any of them.
export function watchConsole() {
  const spies = ["log", "info", "warn", "error", "debug", "trace"].map((method) =>
    vi.spyOn(console, method).mockImplementation(() => {}),
  );
  return {
    written: () => spies.flatMap((spy) => spy.mock.calls),
    restore: () => spies.forEach((spy) => spy.mockRestore()),
  };
}
