// The history page's reading of entries: search, day groups and the names of codes.
import type { HistoryEntry } from "../../commands";
import { input_languages, tone_options } from "../modes/languages";
import { cut_utf16 } from "../textCut";

export const NO_VOICE_TEXT = "No voice found in recording";
export const INSTRUCTIONS_PREVIEW = 180;

export const processed_text = (e: HistoryEntry) => (typeof e.polished_text === "string" ? e.polished_text : "");
export const original_text = (e: HistoryEntry) => (typeof e.transcript_native === "string" ? e.transcript_native : "");
export const is_no_voice = (e: HistoryEntry) => (e.status ?? "success") === "no_voice";
export const is_typed = (e: HistoryEntry) => e.kind === "selection";

export function matches_history_search(e: HistoryEntry, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === "") return true;
  const haystack = [
    processed_text(e),
    original_text(e),
    e.profile_name ?? "",
    e.prompt_template ?? "",
    e.language ?? "",
    e.tone ?? "",
    is_no_voice(e) ? NO_VOICE_TEXT : "",
    is_typed(e) ? "typed" : "dictation",
  ]
    .join("\n")
    .toLowerCase();
  return haystack.includes(q);
}

function local_day(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** "Today", "Yesterday" or the local date, by the calendar (not 24-hour steps, so a clock change does not shift it). */
export function day_group_label(timestamp_ms: number, now = Date.now(), locale?: string): string {
  if (local_day(timestamp_ms) === local_day(now)) return "Today";
  const today = new Date(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1, 12).getTime();
  if (local_day(timestamp_ms) === local_day(yesterday)) return "Yesterday";
  try {
    return new Intl.DateTimeFormat(locale, { weekday: "short", month: "short", day: "numeric", year: "numeric" }).format(
      new Date(timestamp_ms),
    );
  } catch {
    return String(timestamp_ms);
  }
}

export function entry_date_time(timestamp_ms: number, locale?: string): string {
  if (!timestamp_ms) return "";
  try {
    return new Intl.DateTimeFormat(locale, {
      month: "short",
      day: "numeric",
      year: "numeric",
      hour: "numeric",
      minute: "2-digit",
    }).format(new Date(timestamp_ms));
  } catch {
    return String(timestamp_ms);
  }
}

/** Groups in the order of their first entry; entries keep the list's order. */
export function group_by_day(entries: readonly HistoryEntry[], now = Date.now(), locale?: string) {
  const groups: { label: string; entries: HistoryEntry[] }[] = [];
  const byLabel = new Map<string, HistoryEntry[]>();
  for (const e of entries) {
    const label = day_group_label(e.timestamp_ms, now, locale);
    let list = byLabel.get(label);
    if (!list) {
      list = [];
      byLabel.set(label, list);
      groups.push({ label, entries: list });
    }
    list.push(e);
  }
  return groups;
}

export function language_label(code: string): string {
  const c = (code ?? "").trim();
  if (c === "" || c === "auto") return "Automatic";
  return input_languages.find((l) => l.value === c)?.label ?? c;
}

export const tone_label = (tone: string) => tone_options.find((t) => t.value === tone)?.label ?? tone;

export function instructions_preview(text: string): { text: string; cut: boolean } {
  if (text.length <= INSTRUCTIONS_PREVIEW) return { text, cut: false };
  return { text: `${cut_utf16(text, INSTRUCTIONS_PREVIEW).trimEnd()}…`, cut: true };
}
