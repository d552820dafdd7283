import { afterEach, describe, expect, it } from "vitest";
import { closeWindow, hideWindow, invoke, listen, onOpenUrl, windowLabel } from "../src/ipc";

// A stand-in for the page interface whose listen() completes only when the test says so.
function installShell() {
  const log: string[] = [];
  const handlers = new Map<number, { event: string; fn: (e: unknown) => void }>();
  const pending: Array<() => void> = [];
  let next = 1;
  const register = (event: string, fn: (e: unknown) => void) => {
    log.push(`listen ${event}`);
    const id = next++;
    return new Promise<() => Promise<void>>((resolve) =>
      pending.push(() => {
        handlers.set(id, { event, fn });
        resolve(() => {
          log.push(`unlisten ${event}`);
          handlers.delete(id);
          return Promise.resolve();
        });
      }),
    );
  };
  const shell = {
    label: "preview",
    invoke: (name: string, args: unknown) => {
      log.push(`invoke ${name} ${JSON.stringify(args)}`);
      return name === "fails" ? Promise.reject("It failed.") : Promise.resolve({ ok: name });
    },
    listen: register,
    window: {
      close: () => (log.push("close"), Promise.reject("no close")),
      hide: () => (log.push("hide"), Promise.resolve()),
    },
    openUrl: () => Promise.resolve(),
    onOpenUrl: (fn: (urls: string[]) => void) => register("deep-link", (urls) => fn(urls as string[])),
  };
  (globalThis as Record<string, unknown>).__VOXKITE__ = shell;
  return {
    log,
    completeRegistrations: () => pending.splice(0).forEach((p) => p()),
    emit: (event: string, payload: unknown) => {
      for (const [id, h] of handlers) if (h.event === event) h.fn(event === "deep-link" ? payload : { event, id, payload });
    },
    handlers,
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__VOXKITE__;
});

describe("listen", () => {
  it("hands the payload to the handler and stops on request", async () => {
    const shell = installShell();
    const seen: unknown[] = [];
    const sub = listen("toast:show", (p) => seen.push(p));
    shell.completeRegistrations();
    await sub.ready;
    shell.emit("toast:show", { message: "a" });
    sub.stop();
    await tick();
    shell.emit("toast:show", { message: "b" });
    expect(seen).toEqual([{ message: "a" }]);
    expect(shell.log).toEqual(["listen toast:show", "unlisten toast:show"]);
    expect(shell.handlers.size).toBe(0);
  });

  it("undoes a registration that completes after the view stopped listening", async () => {
    const shell = installShell();
    const seen: unknown[] = [];
    const sub = listen("preview:state", (p) => seen.push(p));
    sub.stop();
    shell.completeRegistrations();
    await sub.ready;
    await tick();
    shell.emit("preview:state", { state: "error" });
    expect(seen).toEqual([]);
    expect(shell.log).toEqual(["listen preview:state", "unlisten preview:state"]);
    expect(shell.handlers.size).toBe(0);
  });

  it("calls no handler between stop and the shell's removal", async () => {
    const shell = installShell();
    const seen: unknown[] = [];
    const sub = listen("capsule:phase", (p) => seen.push(p));
    shell.completeRegistrations();
    await sub.ready;
    // Grab the shell-side handler before it is removed, as an event already in flight would.
    const [inFlight] = [...shell.handlers.values()];
    sub.stop();
    inFlight.fn({ event: "capsule:phase", id: 1, payload: { phase: "recording" } });
    expect(seen).toEqual([]);
  });

  it("keeps URL-scheme listeners to the same rules", async () => {
    const shell = installShell();
    const seen: string[][] = [];
    const early = onOpenUrl((urls) => seen.push(urls));
    early.stop();
    const live = onOpenUrl((urls) => seen.push(urls));
    shell.completeRegistrations();
    await Promise.all([early.ready, live.ready]);
    shell.emit("deep-link", ["voxkite://auth?code=1"]);
    expect(seen).toEqual([["voxkite://auth?code=1"]]);
    expect(shell.handlers.size).toBe(1);
  });
});

describe("the rest of the page interface", () => {
  it("passes commands, their arguments and their error values through", async () => {
    const shell = installShell();
    await expect(invoke("preview_get_state")).resolves.toEqual({ ok: "preview_get_state" });
    await expect(invoke("update_set_auto_install", { enabled: true })).resolves.toBeTruthy();
    await expect(invoke("fails")).rejects.toBe("It failed.");
    expect(shell.log).toEqual([
      "invoke preview_get_state {}",
      'invoke update_set_auto_install {"enabled":true}',
      "invoke fails {}",
    ]);
  });

  it("reads the label and forwards window operations, failures included", async () => {
    const shell = installShell();
    expect(windowLabel()).toBe("preview");
    await expect(closeWindow()).rejects.toBe("no close");
    await expect(hideWindow()).resolves.toBeUndefined();
    expect(shell.log).toEqual(["close", "hide"]);
  });

  it("fails calls and ignores listeners without a shell", async () => {
    expect(windowLabel()).toBe("");
    await expect(invoke("x")).rejects.toBeTypeOf("string");
    const sub = listen("x", () => {});
    await sub.ready;
    sub.stop();
  });
});
