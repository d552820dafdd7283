// How a key press becomes the text the core stores for a shortcut, and how such a
// text is shown as key caps. The texts are the core's: a single key code
// ("AltRight", "F9") or an accelerator of modifier words and one key ("CmdOrCtrl+Shift+Space").

export type ShortcutKind = "toggle" | "ptt" | "cancel" | "polish";
export type Platform = "macos" | "windows" | "other";

/** The key fields of a keyboard event that the recorder reads. */
export interface KeyLike {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function detect_platform(platform = navigator.platform ?? "", userAgent = navigator.userAgent ?? ""): Platform {
  const p = platform.toLowerCase();
  const ua = userAgent.toLowerCase();
  if (p.includes("mac") || ua.includes("mac os")) return "macos";
  if (p.includes("win") || ua.includes("windows")) return "windows";
  return "other";
}

export const default_push_to_talk_key = (platform: Platform = detect_platform()) =>
  platform === "macos" ? "MetaRight" : "AltRight";

export function default_shortcut(kind: ShortcutKind, platform: Platform = detect_platform()): string {
  switch (kind) {
    case "toggle":
      return "CmdOrCtrl+Shift+Space";
    case "ptt":
      return default_push_to_talk_key(platform);
    case "cancel":
      return "Escape";
    case "polish":
      return "CmdOrCtrl+Shift+E";
  }
}

export const MODIFIER_CODES: readonly string[] = [
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
  "OSLeft",
  "OSRight",
  "Fn",
  "Function",
];

export function normalize_key_code(e: Pick<KeyLike, "code" | "key">): string {
  if (e.code === "OSRight") return "MetaRight";
  if (e.code === "OSLeft") return "MetaLeft";
  if (e.code === "Fn") return "Function";
  if (e.code && e.code !== "Unidentified") return e.code;
  const key = e.key ?? "";
  if (key === " ") return "Space";
  if (/^[a-z]$/i.test(key)) return `Key${key.toUpperCase()}`;
  if (/^[0-9]$/.test(key)) return `Digit${key}`;
  return key !== "" ? key : "Unidentified";
}

const SAME_WORD = ["Space", "Enter", "Escape", "Backspace", "Delete", "Tab", "Home", "End", "PageUp", "PageDown", "Insert"];
const PUNCTUATION = ["Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Comma", "Period", "Slash", "Backquote"];

export function accelerator_key_token(code: string, key: string): string | null {
  if (SAME_WORD.includes(code) || PUNCTUATION.includes(code)) return code;
  if (code.startsWith("Arrow") && ["Up", "Down", "Left", "Right"].includes(code.slice(5))) return code.slice(5);
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (/^[a-z0-9]$/i.test(key ?? "")) return key.toUpperCase();
  return null;
}

export type Capture = { value: string } | { refused: "unsupported" | "modifier_only" };

function modifier_words(e: KeyLike, platform: Platform): string[] {
  if (platform === "macos") {
    return [e.metaKey && "CmdOrCtrl", e.ctrlKey && "Ctrl", e.altKey && "Alt", e.shiftKey && "Shift"].filter(Boolean) as string[];
  }
  return [e.ctrlKey && "CmdOrCtrl", e.metaKey && "Super", e.altKey && "Alt", e.shiftKey && "Shift"].filter(Boolean) as string[];
}

/** A key-down while a recorder listens: the value it records, or why it keeps waiting. */
export function capture_shortcut_key(kind: ShortcutKind, e: KeyLike, platform: Platform = detect_platform()): Capture {
  const code = normalize_key_code(e);
  if (kind === "ptt" || kind === "cancel") return code === "Unidentified" ? { refused: "unsupported" } : { value: code };
  if (MODIFIER_CODES.includes(e.code)) return { refused: "modifier_only" };
  if (code === "Unidentified") return { refused: "unsupported" };
  const held = e.metaKey || e.ctrlKey || e.altKey || e.shiftKey;
  if (!held) return kind === "polish" ? { refused: "unsupported" } : { value: code };
  const token = accelerator_key_token(e.code, e.key) ?? code;
  return { value: [...modifier_words(e, platform), token].join("+") };
}

/** A key-up of a toggle recorder: a modifier released alone is the toggle key itself. */
export function capture_modifier_release(e: KeyLike): string | null {
  if (!MODIFIER_CODES.includes(e.code)) return null;
  const isMeta = /^(Meta|OS)/.test(e.code);
  const isCtrl = e.code.startsWith("Control");
  const isAlt = e.code.startsWith("Alt");
  const isShift = e.code.startsWith("Shift");
  if ((e.metaKey && !isMeta) || (e.ctrlKey && !isCtrl) || (e.altKey && !isAlt) || (e.shiftKey && !isShift)) return null;
  const code = normalize_key_code(e);
  return code === "Unidentified" ? null : code;
}

export function accelerator_token_label(token: string, platform: Platform = detect_platform()): string {
  const mac = platform === "macos";
  const t = token.toLowerCase();
  if (t === "cmdorctrl" || t === "commandorcontrol") return mac ? "⌘" : "Ctrl";
  if (["cmd", "command", "meta", "super"].includes(t)) return mac ? "⌘" : "Win";
  if (t === "ctrl" || t === "control") return mac ? "⌃" : "Ctrl";
  if (["alt", "option", "opt"].includes(t)) return mac ? "⌥" : "Alt";
  if (t === "shift") return mac ? "⇧" : "Shift";
  const words: Record<string, string> = {
    space: "Space",
    escape: "Esc",
    esc: "Esc",
    enter: "Enter",
    return: "Enter",
    tab: "Tab",
    backspace: "Backspace",
    delete: "Delete",
  };
  if (words[t]) return words[t];
  if (/^key[a-z]$/.test(t)) return t.slice(3).toUpperCase();
  if (/^digit[0-9]$/.test(t)) return t.slice(5);
  if ([...token].length === 1) return token.toUpperCase();
  return token;
}

export function single_key_label(code: string, platform: Platform = detect_platform()): string {
  const mac = platform === "macos";
  const sides: Record<string, [string, string]> = {
    Meta: ["Win", "⌘"],
    Alt: ["Alt", "⌥"],
    Shift: ["Shift", "⇧"],
    Control: ["Ctrl", "⌃"],
  };
  const side = /^(Meta|Alt|Shift|Control)(Right|Left)$/.exec(code);
  if (side) return `${side[2]} ${sides[side[1]][mac ? 1 : 0]}`;
  if (code === "Function" || code === "Fn") return "Fn";
  if (code === "Escape") return "Esc";
  if (code === "CapsLock") return "Caps Lock";
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (code.startsWith("Arrow")) return code.slice(5);
  return code;
}

export function shortcut_keycap_labels(kind: ShortcutKind, value: string, platform: Platform = detect_platform()): string[] {
  if (value.trim() === "") return [];
  if (kind === "polish" || (kind === "toggle" && value.includes("+"))) {
    return value
      .split("+")
      .map((p) => p.trim())
      .filter((p) => p !== "")
      .map((p) => accelerator_token_label(p, platform));
  }
  return [single_key_label(value, platform)];
}

export const SHORTCUT_ERRORS: Record<ShortcutKind, string> = {
  polish: "Use a shortcut that includes a modifier key.",
  toggle: "That key couldn’t be read. Try another key.",
  ptt: "That key couldn’t be read. Try another key.",
  cancel: "That key couldn’t be read. Try another key.",
};

/** The road name of the desktop portal's shortcuts in the session report. */
export const PORTAL_ROAD = "desktop portal shortcuts";

/**
 * What the recorder says beside a key the desktop cannot bind: where the keys go
 * through the desktop's own shortcuts (the portal), a modifier key alone (right Alt,
 * the default push-to-talk key) is no shortcut at all. Null when the key is fine.
 */
export function desktop_binding_note(
  roads: ReadonlyArray<{ facility: string; road: string }> | null | undefined,
  kind: ShortcutKind,
  value: string,
): string | null {
  const facility = kind === "ptt" ? "push_to_talk" : "shortcuts";
  const portal = (roads ?? []).some((r) => r && r.facility === facility && r.road === PORTAL_ROAD);
  const lone = value.trim() !== "" && !value.includes("+") && MODIFIER_CODES.includes(value.trim());
  if (!portal || !lone) return null;
  return "This desktop cannot use a modifier key alone as a shortcut. Choose a key it can bind, such as F9, Pause or a combination.";
}

/**
 * What the recorder says when the desktop bound a shortcut otherwise than asked: the
 * key it gave instead, or that it gave none. Null when it took the key asked for.
 */
export function desktop_trigger_note(
  triggers: Partial<Record<string, { asked?: unknown; assigned?: unknown } | null>> | null | undefined,
  kind: ShortcutKind,
): string | null {
  const t = triggers?.[kind];
  if (!t || typeof t.asked !== "string" || typeof t.assigned !== "string") return null;
  if (t.assigned.trim() === "")
    return "The desktop has not given this shortcut a key: set one in the desktop's shortcut settings.";
  // The desktop writes the keys its own way ("Ctrl+Shift+Space" for "CTRL+SHIFT+space").
  if (t.assigned.toLowerCase() === t.asked.toLowerCase()) return null;
  return `The desktop runs this shortcut with ${t.assigned} instead.`;
}
