// The page's only way to the core: a thin wrapper of the page interface that the
// shell injects at document start as `window.__VOXKITE__`. Views use this module
// and never touch the injected object themselves.
import { useEffect, useRef } from "react";

type ShellEvent = { event: string; id: number; payload: unknown };
type ShellUnlisten = () => unknown;

interface PageInterface {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, fn: (e: ShellEvent) => void): Promise<ShellUnlisten>;
  label?: string;
  window?: {
    label?: string;
    close(): Promise<unknown>;
    hide(): Promise<unknown>;
    startDragging?(): Promise<unknown>;
  };
  openUrl(url: string): Promise<unknown>;
  onOpenUrl(fn: (urls: string[]) => void): Promise<ShellUnlisten>;
}

const NO_SHELL = "the shell is not available";

function shell(): PageInterface | undefined {
  return (globalThis as { __VOXKITE__?: PageInterface }).__VOXKITE__;
}

/** Calls a command of the core. Rejects with the command's error value (a sentence for our commands). */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s) return Promise.reject(NO_SHELL);
  try {
    return s.invoke(name, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The label of the window this page runs in ("" when the shell gave none). */
export function windowLabel(): string {
  const s = shell();
  const label = s?.label ?? s?.window?.label;
  return typeof label === "string" ? label : "";
}

export function closeWindow(): Promise<void> {
  const w = shell()?.window;
  if (!w) return Promise.reject(NO_SHELL);
  return Promise.resolve().then(() => w.close()).then(() => undefined);
}

export function hideWindow(): Promise<void> {
  const w = shell()?.window;
  if (!w) return Promise.reject(NO_SHELL);
  return Promise.resolve().then(() => w.hide()).then(() => undefined);
}

/** Opens a URL in the default browser; rejects when that fails. */
export function openUrl(url: string): Promise<void> {
  const s = shell();
  if (!s) return Promise.reject(NO_SHELL);
  return Promise.resolve().then(() => s.openUrl(url)).then(() => undefined);
}

/**
 * A listener registration. `stop` may be called at any time, also before the shell
 * has confirmed the registration: the handler is never called after `stop`, and a
 * registration that completes later is undone at once. `ready` settles (never
 * rejects) once the registration has completed or failed, with whether it completed.
 */
export interface Subscription {
  readonly ready: Promise<boolean>;
  stop(): void;
}

function quietly(unlisten: ShellUnlisten) {
  try {
    Promise.resolve(unlisten()).catch(() => {});
  } catch {
    // the listener is gone either way
  }
}

function guarded<A>(register: (fn: (a: A) => void) => Promise<ShellUnlisten>, handler: (a: A) => void): Subscription {
  let stopped = false;
  let unlisten: ShellUnlisten | null = null;
  let registration: Promise<ShellUnlisten>;
  try {
    registration = Promise.resolve(
      register((a) => {
        if (!stopped) handler(a);
      }),
    );
  } catch (e) {
    registration = Promise.reject(e);
  }
  const ready = registration.then(
    (u) => {
      if (typeof u !== "function") return true;
      if (stopped) quietly(u);
      else unlisten = u;
      return true;
    },
    () => false,
  );
  return {
    ready,
    stop() {
      if (stopped) return;
      stopped = true;
      if (unlisten) {
        const u = unlisten;
        unlisten = null;
        quietly(u);
      }
    },
  };
}

/** Listens to a core event; the handler receives the event's payload. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Subscription {
  const s = shell();
  if (!s) return { ready: Promise.resolve(false), stop() {} };
  return guarded<ShellEvent>((fn) => s.listen(event, fn), (e) => handler(e?.payload as T));
}

/** Listens to the URL-scheme facility; the handler receives the list of URLs it was handed. */
export function onOpenUrl(handler: (urls: string[]) => void): Subscription {
  const s = shell();
  if (!s) return { ready: Promise.resolve(false), stop() {} };
  return guarded<string[]>((fn) => s.onOpenUrl(fn), (urls) => handler(Array.isArray(urls) ? urls : []));
}

/**
 * Keeps a core-event listener for as long as the calling view is drawn. The latest
 * handler is used; `onReady` runs once the registration has completed, while the
 * view is still drawn.
 */
export function useEvent<T = unknown>(event: string, handler: (payload: T) => void, onReady?: () => void): void {
  const latest = useRef({ handler, onReady });
  latest.current = { handler, onReady };
  useEffect(() => {
    let live = true;
    const sub = listen<T>(event, (p) => latest.current.handler(p));
    sub.ready.then(() => {
      if (live) latest.current.onReady?.();
    });
    return () => {
      live = false;
      sub.stop();
    };
  }, [event]);
}

/** Marks an element as the window's drag region: pressing and dragging it moves the window. */
export const dragRegion = { "data-voxkite-drag-region": "" } as const;

/**
 * For a control inside a drag region that must keep the mouse (a scrolling or
 * selectable box, a label): the press never reaches the shell's drag handling.
 */
export const keepMouse = {
  onMouseDown: (e: { stopPropagation(): void }) => e.stopPropagation(),
} as const;
