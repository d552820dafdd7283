import { describe, expect, it } from "vitest";
import {
  capture_modifier_release,
  capture_shortcut_key,
  default_shortcut,
  desktop_binding_note,
  desktop_trigger_note,
  detect_platform,
  normalize_key_code,
  shortcut_keycap_labels,
  type KeyLike,
} from "../src/settings/configuration/shortcuts";

const key = (code: string, k = "", mods: Partial<KeyLike> = {}): KeyLike => ({
  code,
  key: k,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("normalize_key_code", () => {
  it.each([
    [key("OSRight"), "MetaRight"],
    [key("OSLeft"), "MetaLeft"],
    [key("Fn"), "Function"],
    [key("AltRight", "AltGraph"), "AltRight"],
    [key("", " "), "Space"],
    [key("Unidentified", "q"), "KeyQ"],
    [key("", "7"), "Digit7"],
    [key("", "MediaPlay"), "MediaPlay"],
    [key("", ""), "Unidentified"],
  ])("%o", (e, code) => expect(normalize_key_code(e)).toBe(code));
});

describe("capture_shortcut_key", () => {
  it.each([
    ["toggle", key("Space", " ", { ctrlKey: true, shiftKey: true }), "windows", { value: "CmdOrCtrl+Shift+Space" }],
    ["toggle", key("Space", " ", { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }), "windows", { value: "CmdOrCtrl+Super+Alt+Shift+Space" }],
    ["toggle", key("Space", " ", { metaKey: true, ctrlKey: true }), "macos", { value: "CmdOrCtrl+Ctrl+Space" }],
    ["toggle", key("ArrowUp", "ArrowUp", { altKey: true }), "windows", { value: "Alt+Up" }],
    ["toggle", key("IntlBackslash", "<", { ctrlKey: true }), "windows", { value: "CmdOrCtrl+IntlBackslash" }],
    ["toggle", key("F9", "F9"), "windows", { value: "F9" }],
    ["toggle", key("ShiftLeft", "Shift", { shiftKey: true }), "windows", { refused: "modifier_only" }],
    ["toggle", key("", ""), "windows", { refused: "unsupported" }],
    ["polish", key("KeyE", "e"), "windows", { refused: "unsupported" }],
    ["polish", key("KeyE", "e", { ctrlKey: true, shiftKey: true }), "windows", { value: "CmdOrCtrl+Shift+E" }],
    ["ptt", key("ControlLeft", "Control", { ctrlKey: true }), "windows", { value: "ControlLeft" }],
    ["ptt", key("AltRight", "AltGraph", { altKey: true, ctrlKey: true }), "windows", { value: "AltRight" }],
    ["cancel", key("Escape", "Escape"), "windows", { value: "Escape" }],
    ["cancel", key("", ""), "windows", { refused: "unsupported" }],
  ] as const)("%s %o on %s", (kind, e, platform, result) => expect(capture_shortcut_key(kind, e, platform)).toEqual(result));

  it("takes a lone modifier on its release, unless another is still held", () => {
    expect(capture_modifier_release(key("AltRight", "Alt"))).toBe("AltRight");
    expect(capture_modifier_release(key("AltRight", "Alt", { altKey: true }))).toBe("AltRight");
    expect(capture_modifier_release(key("AltRight", "Alt", { ctrlKey: true }))).toBe(null);
    expect(capture_modifier_release(key("OSRight", "Meta", { metaKey: true }))).toBe("MetaRight");
    expect(capture_modifier_release(key("KeyA", "a"))).toBe(null);
  });
});

describe("shortcut_keycap_labels", () => {
  it.each([
    ["toggle", "CmdOrCtrl+Shift+Space", "windows", ["Ctrl", "Shift", "Space"]],
    ["toggle", "CmdOrCtrl+Shift+Space", "macos", ["⌘", "⇧", "Space"]],
    ["toggle", "Super+Alt+KeyK", "windows", ["Win", "Alt", "K"]],
    ["polish", "Ctrl + Option + esc", "macos", ["⌃", "⌥", "Esc"]],
    ["toggle", "AltRight", "windows", ["Right Alt"]],
    ["ptt", "MetaRight", "macos", ["Right ⌘"]],
    ["ptt", "Function", "windows", ["Fn"]],
    ["cancel", "Escape", "windows", ["Esc"]],
    ["cancel", "CapsLock", "windows", ["Caps Lock"]],
    ["cancel", "ArrowLeft", "windows", ["Left"]],
    ["cancel", "Digit4", "windows", ["4"]],
    ["cancel", "   ", "windows", []],
  ] as const)("%s %s on %s", (kind, value, platform, labels) => expect(shortcut_keycap_labels(kind, value, platform)).toEqual(labels));
});

it("platforms and defaults", () => {
  expect(detect_platform("MacIntel", "")).toBe("macos");
  expect(detect_platform("", "Mozilla/5.0 (Windows NT 10.0)")).toBe("windows");
  expect(detect_platform("Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)")).toBe("other");
  expect(default_shortcut("ptt", "other")).toBe("AltRight");
  expect(default_shortcut("ptt", "macos")).toBe("MetaRight");
});

describe("desktop_binding_note", () => {
  const portal = [
    { facility: "shortcuts", road: "desktop portal shortcuts" },
    { facility: "push_to_talk", road: "desktop portal shortcuts" },
  ];
  const x11 = [{ facility: "push_to_talk", road: "X11 XInput2 hook" }];
  it.each([
    ["right Alt through the portal", portal, "ptt", "AltRight", true],
    ["a lone modifier toggle through the portal", portal, "toggle", "ControlLeft", true],
    ["F9 through the portal", portal, "ptt", "F9", false],
    ["a combination through the portal", portal, "toggle", "CmdOrCtrl+Shift+Space", false],
    ["right Alt through the X11 hook", x11, "ptt", "AltRight", false],
    ["no report (an older core)", null, "ptt", "AltRight", false],
  ] as const)("%s", (_name, roads, kind, value, says) => {
    const note = desktop_binding_note(roads, kind, value);
    if (says) expect(note).toMatch(/cannot use a modifier key alone.*F9, Pause or a combination/);
    else expect(note).toBeNull();
  });
});

describe("desktop_trigger_note", () => {
  it.each([
    ["the key asked for, in the desktop's spelling", { asked: "CTRL+SHIFT+space", assigned: "Ctrl+Shift+Space" }, null],
    ["another key", { asked: "F9", assigned: "Meta+F9" }, "The desktop runs this shortcut with Meta+F9 instead."],
    ["no key", { asked: "Alt_R", assigned: "" }, /has not given this shortcut a key/],
    ["not bound by the desktop", null, null],
  ] as const)("%s", (_name, trigger, says) => {
    const note = desktop_trigger_note({ ptt: trigger }, "ptt");
    if (says === null) expect(note).toBeNull();
    else if (typeof says === "string") expect(note).toBe(says);
    else expect(note).toMatch(says);
  });
  it("says nothing on an older core", () => expect(desktop_trigger_note(null, "toggle")).toBeNull());
});
