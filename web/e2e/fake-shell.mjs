// A fake of the shell's page interface for page tests, installed before any page
// script runs: open(label, { init: fakeShell, initArg: { answers, failures, hold } }).
//
// In the page, window.__fake offers:
//   log              every call in order: { op: "invoke", name, args } | { op: "listen", event }
//                    | { op: "listening", event } | { op: "unlisten", event } | { op: "window", name }
//   emit(event, p)   delivers an event to the page's listeners; returns how many got it
//   listeners(event) how many listeners the page holds for the event
//   release(name, { value } | { error })  settles the oldest held call of a command
//   configure({ answers, failures, hold })  replaces those tables from now on
//   clear()          empties the log
//
// Commands are answered from `answers` (name → result) or rejected from `failures`
// (name → error value); any other command is rejected as the shell would. Names in
// `hold` are answered only through release(). Window operations are logged as
// "window:close", "window:hide", "window:startDragging" and can fail through `failures`.
// Like the shell, a press on an element marked data-voxkite-drag-region (outside its
// controls) starts a window drag.
export function fakeShell({ label, answers: answersAtStart = {}, failures: failuresAtStart = {}, hold: holdAtStart = [] }) {
  let answers = answersAtStart;
  let failures = failuresAtStart;
  let hold = holdAtStart;
  const log = [];
  const listeners = new Map();
  const held = [];
  let nextId = 1;
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const copy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

  function settle(name) {
    if (has(failures, name)) return Promise.reject(copy(failures[name]));
    if (has(answers, name)) return Promise.resolve(copy(answers[name]));
    return Promise.reject(`Command ${name} not found`);
  }
  // The core reads every call as strict JSON: text holding half of a surrogate pair
  // is no JSON text, and the shell answers such a call as malformed.
  const wellFormed = (v) => !/(?:^|[^\\])(?:\\\\)*\\ud[89a-f][0-9a-f]{2}/i.test(JSON.stringify(v ?? null));
  function invoke(name, args) {
    log.push({ op: "invoke", name, args: copy(args) });
    if (!wellFormed(args)) return Promise.reject("malformed call");
    if (hold.includes(name)) return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
    return settle(name);
  }
  function listen(event, fn) {
    log.push({ op: "listen", event });
    const id = nextId++;
    // The shell confirms a registration asynchronously, after a round trip.
    return new Promise((resolve) => setTimeout(resolve, 0)).then(() => {
      listeners.set(id, { event, fn });
      log.push({ op: "listening", event });
      return () => {
        if (listeners.delete(id)) log.push({ op: "unlisten", event });
        return Promise.resolve();
      };
    });
  }
  function windowOp(name) {
    return () => {
      log.push({ op: "window", name });
      return settle(`window:${name}`).catch((e) => {
        if (has(failures, `window:${name}`)) throw e;
      });
    };
  }
  const win = Object.freeze({
    label,
    close: windowOp("close"),
    hide: windowOp("hide"),
    startDragging: windowOp("startDragging"),
  });
  Object.defineProperty(window, "__VOXKITE__", {
    value: Object.freeze({
      invoke,
      listen,
      label,
      window: win,
      openUrl: (url) => invoke("open_url", { url }),
      onOpenUrl: (fn) => listen("deep-link://new-url", (e) => fn(e.payload)),
    }),
  });
  Object.defineProperty(window, "__fake", {
    value: Object.freeze({
      log,
      emit(event, payload) {
        let n = 0;
        for (const [id, l] of listeners) {
          if (l.event !== event) continue;
          n++;
          l.fn({ event, id, payload: copy(payload) });
        }
        return n;
      },
      configure(tables) {
        if (tables.answers) answers = tables.answers;
        if (tables.failures) failures = tables.failures;
        if (tables.hold) hold = tables.hold;
      },
      clear: () => void log.splice(0),
      listeners: (event) => [...listeners.values()].filter((l) => l.event === event).length,
      release(name, outcome = {}) {
        const i = held.findIndex((h) => h.name === name);
        if (i < 0) throw new Error(`no held call of ${name}`);
        const [h] = held.splice(i, 1);
        if (has(outcome, "error")) h.reject(outcome.error);
        else h.resolve(outcome.value === undefined ? null : outcome.value);
      },
    }),
  });
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-voxkite-drag-region]");
    if (!region) return;
    if (region !== e.target && e.target.closest("button,a,input,select,textarea,[role=button]")) return;
    e.preventDefault();
    win.startDragging();
  });
}

// Node-side helpers.
export const fake = {
  /** The commands the page invoked, in order (names only). */
  invoked: (page) => page.evaluate(() => window.__fake.log.filter((c) => c.op === "invoke").map((c) => c.name)),
  log: (page) => page.evaluate(() => window.__fake.log),
  emit: (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
  configure: (page, tables) => page.evaluate((t) => window.__fake.configure(t), tables),
  clear: (page) => page.evaluate(() => window.__fake.clear()),
  release: (page, name, outcome) => page.evaluate(([n, o]) => window.__fake.release(n, o), [name, outcome]),
  /** Waits until the page holds a listener for the event. */
  listening: (page, event) =>
    page.waitForFunction((e) => window.__fake.listeners(e) > 0, event, { timeout: 5000 }),
  /** Lets pending answers and the renders they cause run: two animation frames. */
  settled: (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
  /** Waits until the page has invoked the command `times` times. */
  invokedTimes: (page, name, times = 1) =>
    page.waitForFunction(
      ([n, t]) => window.__fake.log.filter((c) => c.op === "invoke" && c.name === n).length >= t,
      [name, times],
      { timeout: 5000 },
    ),
};
